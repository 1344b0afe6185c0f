/*
 * Keeps a TLS listener's certificates and policy in step with the web configuration file by
 * rebuilding them during each handshake. InstallReloadingTLS registers a ClientHello callback; the
 * callback loads the file, has BuildTLS check it and load keys and certificates into a
 * TLSSettings, then copies that onto the connection's SSL object. The SSL object also holds a
 * shared pointer to the settings, which VerifyPeer reads when a client certificate arrives.
 * Nothing is cached between handshakes, so an edited file applies from the next one, and a file
 * that fails to load fails the handshakes that read it.
 */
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

#include "base/error.h"
#include "base/log.h"

namespace tavrel::http {

// Owns the OpenSSL objects it points to, hence no copying: two owners would free them twice.
// Pointers stay null until loaded, and the OpenSSL free functions accept null, so a half-filled
// object from a failed load is released correctly.
struct TLSSettings {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;
  X509_STORE* client_cas = nullptr;
  STACK_OF(X509_NAME) * client_ca_names = nullptr;
  int verify_mode = SSL_VERIFY_NONE;
  // While false, VerifyPeer overrides OpenSSL's verdict on the chain.
  bool verify_chain = false;
  // No value means no name check. A present but empty list matches nothing, so it refuses any
  // certificate presented.
  std::optional<std::vector<std::string>> allowed_sans;
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string cipher_list;
  std::string groups;
  bool prefer_server_ciphers = true;

  TLSSettings() = default;
  TLSSettings(const TLSSettings&) = delete;
  TLSSettings& operator=(const TLSSettings&) = delete;
  ~TLSSettings() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
    X509_STORE_free(client_cas);
    sk_X509_NAME_pop_free(client_ca_names, X509_NAME_free);
  }
};

namespace {

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path + ": " + base::ErrnoText(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads straight from pem without copying, so the string must outlive it.
BioPtr MemBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// Every certificate in the PEM text, in order.
std::vector<X509*> ReadCerts(const std::string& pem) {
  // The caller owns the returned certificates. Reading stops at the first block that does not
  // parse, which is also how the end of the text shows up.
  std::vector<X509*> out;
  auto bio = MemBio(pem);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back(c);
  // The read that ends the loop leaves an error on this thread's OpenSSL queue, where a later call
  // could mistake it for its own.
  ERR_clear_error();
  return out;
}

// Fills leaf, chain and key from files or inline PEM. BuildTLS has already ruled out having both
// forms of one input.
base::Status LoadKeyPair(const TLSServerConfig& c, TLSSettings& s) {
  std::string cert_pem = c.cert, key_pem = c.key;
  if (!c.cert_file.empty()) {
    auto r = ReadFile(c.cert_file);
    if (!r) return base::Fail(r.error().Wrap("failed to load X509KeyPair"));
    cert_pem = std::move(*r);
  }
  if (!c.key_file.empty()) {
    auto r = ReadFile(c.key_file);
    if (!r) return base::Fail(r.error().Wrap("failed to load X509KeyPair"));
    key_pem = std::move(*r);
  }
  auto certs = ReadCerts(cert_pem);
  if (certs.empty()) {
    return base::Fail("failed to load X509KeyPair: no certificate found in the certificate input");
  }
  // The first certificate must be the server's own, followed by its intermediates: of three,
  // certs[0] becomes the leaf and the other two the chain. s now owns them all.
  s.leaf = certs[0];
  s.chain = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(s.chain, certs[i]);
  auto bio = MemBio(key_pem);
  s.key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (s.key == nullptr) {
    ERR_clear_error();
    return base::Fail("failed to load X509KeyPair: no private key found in the key input");
  }
  if (X509_check_private_key(s.leaf, s.key) != 1) {
    ERR_clear_error();
    return base::Fail("failed to load X509KeyPair: private key does not match public key");
  }
  return {};
}

base::Status LoadClientCAs(const TLSServerConfig& c, TLSSettings& s) {
  std::string pem = c.client_ca;
  if (!c.client_ca_file.empty()) {
    auto r = ReadFile(c.client_ca_file);
    if (!r) return base::Fail(r.error());
    pem = std::move(*r);
  }
  s.client_cas = X509_STORE_new();
  s.client_ca_names = sk_X509_NAME_new_null();
  for (X509* cert : ReadCerts(pem)) {
    X509_STORE_add_cert(s.client_cas, cert);
    // The name stack frees its entries, so it needs a copy of the subject, which belongs to cert.
    sk_X509_NAME_push(s.client_ca_names, X509_NAME_dup(X509_get_subject_name(cert)));
    // The store took its own reference, so only the one from ReadCerts is dropped here.
    X509_free(cert);
  }
  return {};
}

// {"A", "B"} with ':' gives "A:B". An empty list gives an empty string, which ApplySettings takes
// as keeping the library's defaults.
std::string Join(const std::vector<std::string>& v, char sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The subject alternative names of cert as text: DNS names, e-mail addresses, URIs and IP
// addresses.
std::vector<std::string> SubjectAltNames(X509* cert) {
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
int SettingsIndex() {
  // The static registers the index once per process. OpenSSL runs the lambda when an SSL object is
  // freed, which drops that connection's share of the settings.
  static const int idx = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<const TLSSettings>*>(ptr);
      });
  return idx;
}

const TLSSettings* SettingsOf(const SSL* ssl) {
  auto* p = static_cast<std::shared_ptr<const TLSSettings>*>(SSL_get_ex_data(ssl, SettingsIndex()));
  return p == nullptr ? nullptr : p->get();
}

// OpenSSL calls this while checking a client's chain, with its own verdict in ok; returning 0
// fails the verification.
int VerifyPeer(int ok, X509_STORE_CTX* x) {
  const auto* ssl =
      static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const TLSSettings* s = ssl == nullptr ? nullptr : SettingsOf(ssl);
  if (s == nullptr) return 0;
  // The "request" and "require any" policies take any certificate without checking its chain.
  if (!s->verify_chain) ok = 1;
  // Depth 0 is the client's own certificate; the issuers above it are not matched against the
  // names. One exact, case-sensitive match is enough.
  if (ok == 1 && s->allowed_sans && X509_STORE_CTX_get_error_depth(x) == 0) {
    for (const auto& san : SubjectAltNames(X509_STORE_CTX_get_current_cert(x))) {
      for (const auto& allowed : *s->allowed_sans) {
        if (san == allowed) return 1;
      }
    }
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return ok;
}

bool ApplySettings(SSL* ssl, const std::shared_ptr<const TLSSettings>& s) {
  // SSL_set1_chain attaches to the current certificate, so the leaf has to be set first. These
  // calls take their own references, leaving the shared settings untouched.
  if (SSL_use_certificate(ssl, s->leaf) != 1 || SSL_set1_chain(ssl, s->chain) != 1 ||
      SSL_use_PrivateKey(ssl, s->key) != 1) {
    return false;
  }
  if (SSL_set_min_proto_version(ssl, s->min_version) != 1 ||
      SSL_set_max_proto_version(ssl, s->max_version) != 1) {
    return false;
  }
  // This list governs TLS 1.2 and below; OpenSSL configures TLS 1.3 suites separately.
  if (!s->cipher_list.empty() && SSL_set_cipher_list(ssl, s->cipher_list.c_str()) != 1)
    return false;
  if (!s->groups.empty() && SSL_set1_groups_list(ssl, s->groups.c_str()) != 1) return false;
  if (s->prefer_server_ciphers) {
    SSL_set_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  } else {
    SSL_clear_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  if (s->client_cas != nullptr) {
    SSL_set1_verify_cert_store(ssl, s->client_cas);
    // SSL_set_client_CA_list takes ownership of the list, so it gets a duplicate.
    SSL_set_client_CA_list(ssl, SSL_dup_CA_list(s->client_ca_names));
  }
  // A HelloRetryRequest runs the ClientHello callback again: replace, never leak.
  delete static_cast<std::shared_ptr<const TLSSettings>*>(SSL_get_ex_data(ssl, SettingsIndex()));
  SSL_set_ex_data(ssl, SettingsIndex(), new std::shared_ptr<const TLSSettings>(s));
  SSL_set_verify(ssl, s->verify_mode, s->verify_mode == SSL_VERIFY_NONE ? nullptr : VerifyPeer);
  return true;
}

// Runs before the server picks a certificate or version, so what it sets still counts for this
// handshake. arg is the path given to InstallReloadingTLS.
int OnClientHello(SSL* ssl, int* alert, void* arg) {
  const auto& path = *static_cast<const std::string*>(arg);
  auto cfg = LoadWebConfig(path);
  auto settings = cfg ? BuildTLS(cfg->tls) : base::Fail(cfg.error());
  // BuildTLS reports a file without TLS settings as success with a null pointer. Here the client
  // is already speaking TLS, so that has to be an error.
  if (settings && *settings == nullptr) settings = base::Fail("TLS is not configured");
  if (!settings) {
    base::log::Error("Unable to parse configuration", {{"err", settings.error()}});
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!ApplySettings(ssl, *settings)) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

// Returns a null pointer when TLS is not configured, an error when the configuration is
// inconsistent or cannot be loaded, and complete settings otherwise.
base::Result<std::shared_ptr<const TLSSettings>> BuildTLS(const TLSServerConfig& c) {
  const bool has_client_ca = !c.client_ca.empty() || !c.client_ca_file.empty();
  // Versions, cipher suites, curves and allowed names do not count as configuring TLS by
  // themselves.
  if (c.cert.empty() && c.cert_file.empty() && c.key.empty() && c.key_file.empty() &&
      !has_client_ca && c.client_auth_type.empty()) {
    return std::shared_ptr<const TLSSettings>();
  }
  if (!c.cert.empty() && !c.cert_file.empty()) {
    return base::Fail("at most one of cert and cert_file must be configured");
  }
  if (!c.key.empty() && !c.key_file.empty()) {
    return base::Fail("at most one of key and key_file must be configured");
  }
  if (c.cert.empty() && c.cert_file.empty()) return base::Fail("missing one of cert or cert_file");
  if (c.key.empty() && c.key_file.empty()) return base::Fail("missing one of key or key_file");
  auto s = std::make_shared<TLSSettings>();
  if (auto st = LoadKeyPair(c, *s); !st) return base::Fail(st.error());
  s->min_version = c.min_version;
  s->max_version = c.max_version;
  s->prefer_server_ciphers = c.prefer_server_cipher_suites;
  s->cipher_list = Join(c.cipher_suites, ':');
  s->groups = Join(c.curve_preferences, ':');
  if (!c.client_ca.empty() && !c.client_ca_file.empty()) {
    return base::Fail("at most one of client_ca_file and client_ca must be configured");
  }
  if (has_client_ca) {
    if (auto st = LoadClientCAs(c, *s); !st) return base::Fail(st.error());
  }
  s->allowed_sans = c.client_allowed_sans;
  const auto& t = c.client_auth_type;
  if (t.empty() || t == "NoClientCert") {
    s->verify_mode = SSL_VERIFY_NONE;
  } else if (t == "RequestClientCert") {
    // Asks for a certificate but lets a client without one continue;
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT in the next case is what makes it mandatory.
    s->verify_mode = SSL_VERIFY_PEER;
  } else if (t == "RequireAnyClientCert" || t == "RequireClientCert") {
    s->verify_mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  } else if (t == "VerifyClientCertIfGiven") {
    s->verify_mode = SSL_VERIFY_PEER;
    s->verify_chain = true;
  } else if (t == "RequireAndVerifyClientCert") {
    s->verify_mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    s->verify_chain = true;
  } else {
    return base::Fail("Invalid ClientAuth: " + t);
  }
  // With client_ca_file set and client_auth_type empty, the mode is SSL_VERIFY_NONE and the CAs
  // would go unused, so the configuration is refused.
  if (has_client_ca && s->verify_mode == SSL_VERIFY_NONE) {
    return base::Fail("Client CA's have been configured without a Client Auth Policy");
  }
  return std::shared_ptr<const TLSSettings>(std::move(s));
}

// The context keeps only the address of config_path, so that string must stay alive and in place
// for as long as ctx accepts handshakes.
void InstallReloadingTLS(SSL_CTX& ctx, const std::string& config_path) {
  SSL_CTX_set_client_hello_cb(&ctx, OnClientHello,
                              const_cast<void*>(static_cast<const void*>(&config_path)));
}

}  // namespace tavrel::http
