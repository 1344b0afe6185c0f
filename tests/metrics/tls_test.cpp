/*
 * Runs a real HTTP server on loopback and checks, through TLS requests, which certificates each
 * side accepts. The fixture makes the keys and certificates once per suite in a temporary folder,
 * and each test writes its own web.yml there before it builds a Server. After Start and
 * WaitListening, two of the tests rewrite that file while the server runs and judge the reload by
 * the status of the next request. The third expects the start itself to fail. The tests share the
 * folder and web.yml, so they depend on running one after another within a process.
 */
#include <unistd.h>

#include <httplib.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "http/server.h"

namespace tavrel::http {
namespace {

namespace fs = std::filesystem;

// Certificates made with the openssl tool for this test run: two CAs, a server certificate for
// 127.0.0.1 from each, a client certificate from the first CA (SAN client.example) and a
// self-signed client certificate nobody trusts.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps the folders of test processes running side by side apart.
    dir_ = new fs::path(fs::temp_directory_path() / ("tavrel-tls-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // Self-signed, with key and certificate named after n. The rogue client certificate is made
    // this way too, so no CA file that the server is given vouches for it.
    auto ca = [&](const std::string& n) {
      return "openssl req -x509 " + ec + " -keyout " + d + "/" + n + ".key -out " + d + "/" + n +
             ".crt -days 2 -subj /CN=" + n;
    };
    // Three steps joined by &&: a key and signing request, a file holding the SAN, then the
    // signature by caName. The SAN goes in through -extfile at signing, and the CA's files must
    // already exist.
    auto leaf = [&](const std::string& n, const std::string& caName, const std::string& san) {
      return "openssl req " + ec + " -keyout " + d + "/" + n + ".key -out " + d + "/" + n +
             ".csr -subj /CN=" + n + " && printf 'subjectAltName=" + san + "' > " + d + "/" + n +
             ".ext && openssl x509 -req -in " + d + "/" + n + ".csr -CA " + d + "/" + caName +
             ".crt -CAkey " + d + "/" + caName + ".key -CAcreateserial -days 2 -out " + d + "/" +
             n + ".crt -extfile " + d + "/" + n + ".ext";
    };
    // The parentheses make the redirection cover the whole chain, so openssl.log holds the output
    // of each step that ran. One failing step stops the rest and leaves ok_ false.
    const std::string cmd = "(" + ca("ca1") + " && " + ca("ca2") + " && " +
                            leaf("server1", "ca1", "IP:127.0.0.1") + " && " +
                            leaf("server2", "ca2", "IP:127.0.0.1") + " && " +
                            leaf("client", "ca1", "DNS:client.example") + " && " + ca("rogue") +
                            ") > " + d + "/openssl.log 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "openssl could not make the test certificates";
  }

  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

  void writeConfig(const std::string& body) {
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the next handshake can read it.
    std::ofstream(*dir_ / "web.yml", std::ios::binary) << body;
  }

  // Relative paths: resolved against the configuration file's folder.
  static std::string serverSection(const std::string& server, const std::string& extra = "") {
    // extra continues the tls_server_config mapping when its lines are indented by two spaces; an
    // unindented line such as http_server_config: starts a new top-level section.
    return "tls_server_config:\n  cert_file: " + server + ".crt\n  key_file: " + server + ".key\n" +
           extra;
  }

  // The status of GET /-/healthy over TLS, or -1 when the connection or handshake fails.
  int get(int port, const std::string& trustCA, const std::string& clientCert = "") {
    // A new client for each call means a new connection and handshake, which the reload checks
    // depend on.
    std::unique_ptr<httplib::SSLClient> c;
    if (clientCert.empty()) {
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    } else {
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", port, path(clientCert + ".crt"),
                                               path(clientCert + ".key"));
    }
    c->set_ca_cert_path(path(trustCA + ".crt").c_str());
    c->enable_server_certificate_verification(true);
    auto r = c->Get("/-/healthy");
    // With TLS 1.3 a server may reject the client certificate after the client's side of the
    // handshake is done; that too ends up here, as a request without a response.
    if (!r) return -1;
    return r->body == "ok\n" ? r->status : -2;
  }

  static ServerOptions options() {
    ServerOptions o;
    // Port 0 lets the system pick a free port, so tests read the real one from WaitListening.
    o.listen = "127.0.0.1:0";
    o.webConfigFile = path("web.yml");
    o.ready = std::make_shared<std::atomic<bool>>(true);
    return o;
  }

  static inline fs::path* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(TLSTest, RoundTripAndReloadOnHandshake) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::log::useJSON();
  base::log::setSink([&](std::string_view l) {
    // The sink may be called from the server's threads, hence the lock around lines.
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  writeConfig(serverSection("server1") + "http_server_config:\n  http2: false\n");
  Server s(options());
  s.Start();
  const auto addr = s.WaitListening();
  ASSERT_TRUE(addr.has_value());
  const int port = std::stoi(addr->substr(addr->rfind(':') + 1));
  EXPECT_EQ(get(port, "ca1"), 200);
  EXPECT_EQ(get(port, "ca2"), -1);  // the server's certificate is not from ca2

  // Plain HTTP to the TLS port gets no answer.
  httplib::Client plain("127.0.0.1", port);
  auto r = plain.Get("/-/healthy");
  EXPECT_TRUE(!r || r->status != 200);

  // A changed file takes effect at the next handshake, without a restart.
  writeConfig(serverSection("server2"));
  EXPECT_EQ(get(port, "ca2"), 200);
  EXPECT_EQ(get(port, "ca1"), -1);

  // A file that no longer loads fails the handshake.
  writeConfig("tls_server_config:\n  cert_file: missing.crt\n  key_file: missing.key\n");
  // Trusting ca2 matters: had the server kept using server2's certificate, this request would
  // return 200.
  EXPECT_EQ(get(port, "ca2"), -1);

  s.Shutdown();
  base::log::setSink({});
  bool enabled = false;
  for (const auto& l : lines) {
    // The match relies on the order of the JSON fields, and on http2 being false as set in the
    // first configuration.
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
  // The Require policies without Verify ask only for some certificate, so rogue gets 200. In the
  // last row even the trusted client fails, because its SAN is client.example and only
  // other.example is allowed.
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
  writeConfig(serverSection("server1"));
  Server s(options());
  s.Start();
  const auto addr = s.WaitListening();
  ASSERT_TRUE(addr.has_value());
  const int port = std::stoi(addr->substr(addr->rfind(':') + 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + "\n" + c.extra);
    // The one running server picks up each policy at the next handshake, so a row needs no
    // restart.
    writeConfig(serverSection("server1", "  client_auth_type: " + c.policy + "\n" + c.extra));
    EXPECT_EQ(get(port, "ca1"), c.none);
    EXPECT_EQ(get(port, "ca1", "client"), c.trusted);
    EXPECT_EQ(get(port, "ca1", "rogue"), c.untrusted);
  }
  s.Shutdown();
}

TEST_F(TLSTest, CAWithoutPolicyIsRefusedAtStart) {
  writeConfig(serverSection("server1", "  client_ca_file: ca1.crt\n"));
  Server s(options());
  s.Start();
  // The refusal arrives through Result(), not from Start(). The first assertion makes sure a value
  // came, the second that it holds an error, before error() is read.
  auto res = s.Result().receive();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().text(), "Client CA's have been configured without a Client Auth Policy");
}

}  // namespace
}  // namespace tavrel::http
