#include "http/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/log.h"

namespace tavrel::http {

struct TLSSettings {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;
  X509_STORE* clientCAs = nullptr;
  STACK_OF(X509_NAME) * clientCANames = nullptr;
  int verifyMode = SSL_VERIFY_NONE;
  bool verifyChain = false;
  std::optional<std::vector<std::string>> allowedSans;
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  std::string cipherList;
  std::string groups;
  bool preferServerCiphers = true;

  TLSSettings() = default;
  TLSSettings(const TLSSettings&) = delete;
  TLSSettings& operator=(const TLSSettings&) = delete;
  ~TLSSettings() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
    X509_STORE_free(clientCAs);
    sk_X509_NAME_pop_free(clientCANames, X509_NAME_free);
  }
};

namespace {

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr memBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// Every certificate in the PEM text, in order.
std::vector<X509*> readCerts(const std::string& pem) {
  std::vector<X509*> out;
  auto bio = memBio(pem);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back(c);
  ERR_clear_error();
  return out;
}

base::Status loadKeyPair(const TLSServerConfig& c, TLSSettings& s) {
  std::string certPEM = c.cert, keyPEM = c.key;
  if (!c.certFile.empty()) {
    auto r = readFile(c.certFile);
    if (!r) return base::fail(r.error().wrap("failed to load X509KeyPair"));
    certPEM = std::move(*r);
  }
  if (!c.keyFile.empty()) {
    auto r = readFile(c.keyFile);
    if (!r) return base::fail(r.error().wrap("failed to load X509KeyPair"));
    keyPEM = std::move(*r);
  }
  auto certs = readCerts(certPEM);
  if (certs.empty()) {
    return base::fail("failed to load X509KeyPair: no certificate found in the certificate input");
  }
  s.leaf = certs[0];
  s.chain = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(s.chain, certs[i]);
  auto bio = memBio(keyPEM);
  s.key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (s.key == nullptr) {
    ERR_clear_error();
    return base::fail("failed to load X509KeyPair: no private key found in the key input");
  }
  if (X509_check_private_key(s.leaf, s.key) != 1) {
    ERR_clear_error();
    return base::fail("failed to load X509KeyPair: private key does not match public key");
  }
  return {};
}

base::Status loadClientCAs(const TLSServerConfig& c, TLSSettings& s) {
  std::string pem = c.clientCA;
  if (!c.clientCAFile.empty()) {
    auto r = readFile(c.clientCAFile);
    if (!r) return base::fail(r.error());
    pem = std::move(*r);
  }
  s.clientCAs = X509_STORE_new();
  s.clientCANames = sk_X509_NAME_new_null();
  for (X509* cert : readCerts(pem)) {
    X509_STORE_add_cert(s.clientCAs, cert);
    sk_X509_NAME_push(s.clientCANames, X509_NAME_dup(X509_get_subject_name(cert)));
    X509_free(cert);
  }
  return {};
}

std::string join(const std::vector<std::string>& v, char sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The subject alternative names of cert as text: DNS names, e-mail addresses, URIs and IP
// addresses.
std::vector<std::string> subjectAltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    const ASN1_STRING* s = nullptr;
    if (n->type == GEN_DNS) s = n->d.dNSName;
    if (n->type == GEN_EMAIL) s = n->d.rfc822Name;
    if (n->type == GEN_URI) s = n->d.uniformResourceIdentifier;
    if (s != nullptr) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.iPAddress);
      char buf[INET6_ADDRSTRLEN] = {};
      const auto* data = ASN1_STRING_get0_data(n->d.iPAddress);
      if (len == 4 && inet_ntop(AF_INET, data, buf, sizeof buf) != nullptr) out.emplace_back(buf);
      if (len == 16 && inet_ntop(AF_INET6, data, buf, sizeof buf) != nullptr) {
        out.emplace_back(buf);
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The settings of the connection being set up, owned by its SSL object.
int settingsIndex() {
  static const int idx = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<const TLSSettings>*>(ptr);
      });
  return idx;
}

const TLSSettings* settingsOf(const SSL* ssl) {
  auto* p = static_cast<std::shared_ptr<const TLSSettings>*>(SSL_get_ex_data(ssl, settingsIndex()));
  return p == nullptr ? nullptr : p->get();
}

int verifyPeer(int ok, X509_STORE_CTX* x) {
  const auto* ssl =
      static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const TLSSettings* s = ssl == nullptr ? nullptr : settingsOf(ssl);
  if (s == nullptr) return 0;
  // The "request" and "require any" policies take any certificate without checking its chain.
  if (!s->verifyChain) ok = 1;
  if (ok == 1 && s->allowedSans && X509_STORE_CTX_get_error_depth(x) == 0) {
    for (const auto& san : subjectAltNames(X509_STORE_CTX_get_current_cert(x))) {
      for (const auto& allowed : *s->allowedSans) {
        if (san == allowed) return 1;
      }
    }
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return ok;
}

bool applySettings(SSL* ssl, const std::shared_ptr<const TLSSettings>& s) {
  if (SSL_use_certificate(ssl, s->leaf) != 1 || SSL_set1_chain(ssl, s->chain) != 1 ||
      SSL_use_PrivateKey(ssl, s->key) != 1) {
    return false;
  }
  if (SSL_set_min_proto_version(ssl, s->minVersion) != 1 ||
      SSL_set_max_proto_version(ssl, s->maxVersion) != 1) {
    return false;
  }
  if (!s->cipherList.empty() && SSL_set_cipher_list(ssl, s->cipherList.c_str()) != 1) return false;
  if (!s->groups.empty() && SSL_set1_groups_list(ssl, s->groups.c_str()) != 1) return false;
  if (s->preferServerCiphers) {
    SSL_set_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  } else {
    SSL_clear_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  if (s->clientCAs != nullptr) {
    SSL_set1_verify_cert_store(ssl, s->clientCAs);
    SSL_set_client_CA_list(ssl, SSL_dup_CA_list(s->clientCANames));
  }
  // A HelloRetryRequest runs the ClientHello callback again: replace, never leak.
  delete static_cast<std::shared_ptr<const TLSSettings>*>(SSL_get_ex_data(ssl, settingsIndex()));
  SSL_set_ex_data(ssl, settingsIndex(), new std::shared_ptr<const TLSSettings>(s));
  SSL_set_verify(ssl, s->verifyMode, s->verifyMode == SSL_VERIFY_NONE ? nullptr : verifyPeer);
  return true;
}

int onClientHello(SSL* ssl, int* alert, void* arg) {
  const auto& path = *static_cast<const std::string*>(arg);
  auto cfg = loadWebConfig(path);
  auto settings = cfg ? buildTLS(cfg->tls) : base::fail(cfg.error());
  if (settings && *settings == nullptr) settings = base::fail("TLS is not configured");
  if (!settings) {
    base::log::error("Unable to parse configuration", {{"err", settings.error()}});
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!applySettings(ssl, *settings)) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

base::Result<std::shared_ptr<const TLSSettings>> buildTLS(const TLSServerConfig& c) {
  const bool hasClientCA = !c.clientCA.empty() || !c.clientCAFile.empty();
  if (c.cert.empty() && c.certFile.empty() && c.key.empty() && c.keyFile.empty() && !hasClientCA &&
      c.clientAuthType.empty()) {
    return std::shared_ptr<const TLSSettings>();
  }
  if (!c.cert.empty() && !c.certFile.empty()) {
    return base::fail("at most one of cert and cert_file must be configured");
  }
  if (!c.key.empty() && !c.keyFile.empty()) {
    return base::fail("at most one of key and key_file must be configured");
  }
  if (c.cert.empty() && c.certFile.empty()) return base::fail("missing one of cert or cert_file");
  if (c.key.empty() && c.keyFile.empty()) return base::fail("missing one of key or key_file");
  auto s = std::make_shared<TLSSettings>();
  if (auto st = loadKeyPair(c, *s); !st) return base::fail(st.error());
  s->minVersion = c.minVersion;
  s->maxVersion = c.maxVersion;
  s->preferServerCiphers = c.preferServerCipherSuites;
  s->cipherList = join(c.cipherSuites, ':');
  s->groups = join(c.curvePreferences, ':');
  if (!c.clientCA.empty() && !c.clientCAFile.empty()) {
    return base::fail("at most one of client_ca_file and client_ca must be configured");
  }
  if (hasClientCA) {
    if (auto st = loadClientCAs(c, *s); !st) return base::fail(st.error());
  }
  s->allowedSans = c.clientAllowedSans;
  const auto& t = c.clientAuthType;
  if (t.empty() || t == "NoClientCert") {
    s->verifyMode = SSL_VERIFY_NONE;
  } else if (t == "RequestClientCert") {
    s->verifyMode = SSL_VERIFY_PEER;
  } else if (t == "RequireAnyClientCert" || t == "RequireClientCert") {
    s->verifyMode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  } else if (t == "VerifyClientCertIfGiven") {
    s->verifyMode = SSL_VERIFY_PEER;
    s->verifyChain = true;
  } else if (t == "RequireAndVerifyClientCert") {
    s->verifyMode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    s->verifyChain = true;
  } else {
    return base::fail("Invalid ClientAuth: " + t);
  }
  if (hasClientCA && s->verifyMode == SSL_VERIFY_NONE) {
    return base::fail("Client CA's have been configured without a Client Auth Policy");
  }
  return std::shared_ptr<const TLSSettings>(std::move(s));
}

void installReloadingTLS(SSL_CTX& ctx, const std::string& configPath) {
  SSL_CTX_set_client_hello_cb(&ctx, onClientHello,
                              const_cast<void*>(static_cast<const void*>(&configPath)));
}

}  // namespace tavrel::http
