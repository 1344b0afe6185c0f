#include <unistd.h>

#include <httplib.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "http/server.h"
#include "support/process.h"

namespace tavrel::http {
namespace {

namespace fs = std::filesystem;

// Certificates made with the openssl tool for this test run: two CAs, a server certificate for
// 127.0.0.1 from each, a client certificate from the first CA (SAN client.example) and a
// self-signed client certificate nobody trusts.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new fs::path(fs::temp_directory_path() / ("tavrel-tls-" + std::to_string(::getpid())));
    error = new std::string;
    fs::create_directories(*dir);
    const std::string d = dir->string() + "/";
    // Runs one openssl command unless an earlier one failed; the failure is kept for the skip
    // message.
    auto openssl = [&](std::vector<std::string> args) {
      if (!error->empty()) return;
      args.insert(args.begin(), "openssl");
      const auto r = testsupport::Process::Run(args);
      if (r.status != 0) *error = args[1] + " " + args.back() + ": " + r.err;
    };
    // A new P-256 key with its self-signed certificate or its signing request.
    auto req = [&](std::vector<std::string> args) {
      args.insert(args.begin(),
                  {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"});
      openssl(std::move(args));
    };
    auto ca = [&](const std::string& n) {
      req({"-x509", "-keyout", d + n + ".key", "-out", d + n + ".crt", "-days", "2", "-subj",
           "/CN=" + n});
    };
    auto leaf = [&](const std::string& n, const std::string& ca_name, const std::string& san) {
      req({"-keyout", d + n + ".key", "-out", d + n + ".csr", "-subj", "/CN=" + n});
      std::ofstream(d + n + ".ext", std::ios::binary) << "subjectAltName=" << san;
      openssl({"x509", "-req", "-in", d + n + ".csr", "-CA", d + ca_name + ".crt", "-CAkey",
               d + ca_name + ".key", "-CAcreateserial", "-days", "2", "-out", d + n + ".crt",
               "-extfile", d + n + ".ext"});
    };
    ca("ca1");
    ca("ca2");
    leaf("server1", "ca1", "IP:127.0.0.1");
    leaf("server2", "ca2", "IP:127.0.0.1");
    leaf("client", "ca1", "DNS:client.example");
    ca("rogue");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir);
    delete dir;
    delete error;
  }
  void SetUp() override {
    if (!error->empty()) GTEST_SKIP() << "openssl could not make the test certificates: " << *error;
  }

  static std::string Path(const std::string& name) { return (*dir / name).string(); }

  void WriteConfig(const std::string& body) {
    std::ofstream(*dir / "web.yml", std::ios::binary) << body;
  }

  // Relative paths: resolved against the configuration file's folder.
  static std::string ServerSection(const std::string& server, const std::string& extra = "") {
    return "tls_server_config:\n  cert_file: " + server + ".crt\n  key_file: " + server + ".key\n" +
           extra;
  }

  // The status of GET /-/healthy over TLS, or -1 when the connection or handshake fails.
  int Get(int port, const std::string& trust_ca, const std::string& client_cert = "") {
    std::unique_ptr<httplib::SSLClient> c;
    if (client_cert.empty()) {
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    } else {
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", port, Path(client_cert + ".crt"),
                                               Path(client_cert + ".key"));
    }
    c->set_ca_cert_path(Path(trust_ca + ".crt"));
    c->enable_server_certificate_verification(true);
    auto r = c->Get("/-/healthy");
    if (!r) return -1;
    return r->body == "ok\n" ? r->status : -2;
  }

  static ServerOptions Options() {
    ServerOptions o;
    o.listen = "127.0.0.1:0";
    o.web_config_file = Path("web.yml");
    o.ready = std::make_shared<std::atomic<bool>>(true);
    return o;
  }

  static inline fs::path* dir = nullptr;
  static inline std::string* error = nullptr;  // empty when every certificate was made
};

TEST_F(TLSTest, RoundTripAndReloadOnHandshake) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::log::UseJSON();
  base::log::SetSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  WriteConfig(ServerSection("server1") + "http_server_config:\n  http2: false\n");
  Server s(Options());
  s.Start();
  const auto addr = s.WaitListening();
  ASSERT_TRUE(addr.has_value());
  const int port = std::stoi(addr->substr(addr->rfind(':') + 1));
  EXPECT_EQ(Get(port, "ca1"), 200);
  EXPECT_EQ(Get(port, "ca2"), -1);  // the server's certificate is not from ca2

  // Plain HTTP to the TLS port gets no answer.
  httplib::Client plain("127.0.0.1", port);
  auto r = plain.Get("/-/healthy");
  EXPECT_TRUE(!r || r->status != 200);

  // A changed file takes effect at the next handshake, without a restart.
  WriteConfig(ServerSection("server2"));
  EXPECT_EQ(Get(port, "ca2"), 200);
  EXPECT_EQ(Get(port, "ca1"), -1);

  // A file that no longer loads fails the handshake.
  WriteConfig("tls_server_config:\n  cert_file: missing.crt\n  key_file: missing.key\n");
  EXPECT_EQ(Get(port, "ca2"), -1);

  s.Shutdown();
  base::log::SetSink({});
  bool enabled = false;
  for (const auto& l : lines) {
    if (l.find("\"msg\":\"TLS is enabled.\",\"http2\":false,\"address\":\"" + *addr) !=
        std::string::npos) {
      enabled = true;
    }
  }
  EXPECT_TRUE(enabled);
}

TEST_F(TLSTest, ClientCertificatePolicies) {
  struct Case {
    std::string policy;
    std::string extra;
    int none, trusted, untrusted;  // expected status without, with a trusted, with a rogue cert
  };
  const std::string ca = "  client_ca_file: ca1.crt\n";
  const std::vector<Case> cases = {
      {"NoClientCert", "", 200, 200, 200},
      {"RequestClientCert", ca, 200, 200, 200},
      {"RequireAnyClientCert", ca, -1, 200, 200},
      {"RequireClientCert", ca, -1, 200, 200},
      {"VerifyClientCertIfGiven", ca, 200, 200, -1},
      {"RequireAndVerifyClientCert", ca, -1, 200, -1},
      {"RequireAndVerifyClientCert", ca + "  client_allowed_sans: [client.example]\n", -1, 200, -1},
      {"RequireAndVerifyClientCert", ca + "  client_allowed_sans: [other.example]\n", -1, -1, -1},
  };
  WriteConfig(ServerSection("server1"));
  Server s(Options());
  s.Start();
  const auto addr = s.WaitListening();
  ASSERT_TRUE(addr.has_value());
  const int port = std::stoi(addr->substr(addr->rfind(':') + 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + "\n" + c.extra);
    WriteConfig(ServerSection("server1", "  client_auth_type: " + c.policy + "\n" + c.extra));
    EXPECT_EQ(Get(port, "ca1"), c.none);
    EXPECT_EQ(Get(port, "ca1", "client"), c.trusted);
    EXPECT_EQ(Get(port, "ca1", "rogue"), c.untrusted);
  }
  s.Shutdown();
}

TEST_F(TLSTest, CAWithoutPolicyIsRefusedAtStart) {
  WriteConfig(ServerSection("server1", "  client_ca_file: ca1.crt\n"));
  Server s(Options());
  s.Start();
  auto res = s.Result().Receive();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().Text(), "Client CA's have been configured without a Client Auth Policy");
}

}  // namespace
}  // namespace tavrel::http
