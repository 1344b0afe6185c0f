/*
 * Tests the HTTP server over real loopback connections, and its configuration, password and
 * rate-limit parts directly. A server test fills a ServerOptions, hands it to a Running, which
 * starts the server and learns the port the kernel picked, and then talks through httplib or,
 * where exact bytes, stalls or closing matter, through a raw socket. The log sink and log level
 * belong to the whole process: a LogCapture is declared before the server it watches so that it
 * outlives it, and tests that change the level put it back to info. The throttling tests advance a
 * manual clock and do not sleep.
 */
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <httplib.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "http/auth.h"
#include "http/server.h"
#include "http/tls.h"
#include "http/web_config.h"
#include "metrics/handler.h"
#include "support/gate_collector.h"
#include "support/gunzip.h"
#include "support/wait.h"

namespace tavrel::http {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Collects the JSON log lines of the test.
class LogCapture {
 public:
  // The sink holds this, so the object must stay where it is while installed. Use one at a time,
  // as a second one replaces the first one's sink. Server threads may log while the test reads,
  // hence the mutex.
  LogCapture() {
    base::log::UseJSON();
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  // Removes the sink that points to this object; otherwise a later log line would write into
  // destroyed members.
  ~LogCapture() { base::log::SetSink({}); }
  // The text must lie within a single log line; a needle that spans two lines is not found.
  bool Contains(std::string_view needle) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The name joins process id, suite and test, so test processes running side by side do not share
// files. It can be called only while a test runs, since current_test_info() is null otherwise. A
// directory that already exists is accepted as it is and not emptied; tests remove theirs at the
// end.
fs::path TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto d = fs::temp_directory_path() / ("tavrel-http-" + std::to_string(::getpid()) + "-" +
                                        info->test_suite_name() + "-" + info->name());
  fs::create_directories(d);
  return d;
}

// Truncates the file in place. The temporary stream is flushed and closed at the end of the
// statement, so a request sent afterwards finds the full text on disk.
void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// A running server on a free loopback port.
struct Running {
  explicit Running(ServerOptions o) : server(std::move(o)) {
    server.Start();
    auto addr = server.WaitListening();
    if (addr) port = std::stoi(addr->substr(addr->rfind(':') + 1));
  }
  // Also runs after a test has already shut the server down, so a second Shutdown must remain
  // harmless.
  ~Running() { server.Shutdown(); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port);
    // Bodies stay as they came over the wire, so tests can look at Content-Encoding and unpack
    // gzip themselves.
    c.set_decompress(false);
    return c;
  }
  Server server;
  int port = -1;
};

// Default options for a test server: port 0 lets the kernel choose a free one, the ready flag
// starts true, and a metric set with one SIP message sample gives /metrics something to show. The
// exporter's own metrics are left out. A non-empty config is the path of a web configuration file.
ServerOptions Options(std::string config = "") {
  ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.web_config_file = std::move(config);
  o.ready = std::make_shared<std::atomic<bool>>(true);
  metrics::Options mo;
  mo.exclude_exporter_metrics = true;
  auto m = metrics::New("v9", "rev9", mo);
  m->SIP()
      .messages.With("10.0.0.1", "10.0.0.2", "a.example", "b.example", "INVITE", "udp")
      .Increment();
  o.metrics = metrics::NewHandler(*m, {40, true});
  return o;
}

// A status of -1 means that no HTTP answer came; body then holds the client's error text.
struct Answer {
  int status;
  std::string body;
};

Answer Send(httplib::Client& c, const std::string& method, const std::string& path,
            const httplib::Headers& h = {}, const std::string& body = "",
            const std::string& content_type = "") {
  // Starts as an error, so a method that none of the lines below handles ends as -1 and not as a
  // success.
  httplib::Result r(nullptr, httplib::Error::Unknown);
  if (method == "GET") r = c.Get(path, h);
  if (method == "HEAD") r = c.Head(path, h);
  if (method == "POST") r = c.Post(path, h, body, content_type);
  if (method == "PUT") r = c.Put(path, h, body, content_type);
  if (method == "DELETE") r = c.Delete(path, h);
  if (!r) return {-1, httplib::to_string(r.error())};
  return {r->status, r->body};
}

// A TCP connection to the loopback port that sends request at once; -1 when refused.
// rcvbuf, when not 0, is the receive buffer asked for before connecting.
int SendRequest(int port, const std::string& request, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Must come before connect: the TCP window scale is settled in the handshake, so a small buffer
  // asked for later would not limit the connection in the same way.
  if (rcvbuf != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // An empty request is allowed: it sends nothing and returns 0, which leaves a connection that is
  // open but silent.
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  return fd;
}

// Everything that arrives on fd until the peer closes; closes fd.
std::string ReadToEnd(int fd) {
  // The loop ends on a close and on a receive error alike, so after a reset the caller gets
  // whatever had arrived by then.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Sends raw bytes and returns everything the server answers before closing.
std::string RawExchange(int port, const std::string& request) {
  // The request should carry "Connection: close". Without it the server may keep the connection
  // open, and the read lasts until the server gives up on it.
  const int fd = SendRequest(port, request);
  return fd < 0 ? "" : ReadToEnd(fd);
}

// Exchanges raw bytes because an HTTP client library may add a Content-Length of its own, which
// would hide the case under test. The body is checked right after the blank line, so no chunk
// framing can slip in.
TEST(HTTPEndpoints, PutWithoutBodyHeaders) {
  LogCapture logs;
  base::log::SetLevel(base::log::kInfo);
  Running r(Options());
  ASSERT_GT(r.port, 0);
  // What "curl -X PUT URL" sends: no Content-Length, no body.
  const auto out = RawExchange(
      r.port, "PUT /-/logging?level=debug HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\nDEBUG\n"));
  base::log::SetLevel(base::log::kInfo);
}

TEST(HTTPEndpoints, AnswersByteForByte) {
  LogCapture logs;
  base::log::SetLevel(base::log::kInfo);
  auto o = Options();
  // The test keeps its own pointer to the flag that the server reads, and so can turn readiness on
  // later while the server runs.
  auto ready = std::make_shared<std::atomic<bool>>(false);
  o.ready = ready;
  Running r(std::move(o));
  ASSERT_GT(r.port, 0);
  auto c = r.Client();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // These run in order on one server. The final GET shows that none of the refused changes before
  // it touched the level. Health answers POST as well as GET, a trailing slash makes a different
  // path, and a HEAD gets the status without the text.
  const std::vector<Case> before = {
      {"GET", "/-/healthy", 200, "ok\n"},
      {"POST", "/-/healthy", 200, "ok\n"},
      {"GET", "/-/ready", 503, "not ready\n"},
      {"GET", "/-/logging", 200, "INFO\n"},
      {"GET", "/-/metrics", 404, "404 page not found\n"},
      {"GET", "/metrics/", 404, "404 page not found\n"},
      {"DELETE", "/nope", 404, "404 page not found\n"},
      {"POST", "/-/logging", 405, "method not allowed\n"},
      {"DELETE", "/-/logging", 405, "method not allowed\n"},
      {"HEAD", "/-/logging", 405, ""},
      {"PUT", "/-/logging", 400, "missing level parameter\n"},
      {"PUT", "/-/logging?level=loud", 400, "invalid level: loud\n"},
      {"PUT", "/-/logging?level=Lo%20ud", 400, "invalid level: Lo ud\n"},
      {"GET", "/-/logging", 200, "INFO\n"},
  };
  for (const auto& k : before) {
    SCOPED_TRACE(k.method + " " + k.path);
    const auto a = Send(c, k.method, k.path);
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.body, k.body);
  }
  auto res = c.Get("/-/healthy");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(res->has_header("X-Content-Type-Options"));
  // The nosniff header comes with the error answer and is absent from the plain success above.
  res = c.Get("/nope");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // The server sees this through the shared flag, with no restart.
  ready->store(true);
  EXPECT_EQ(Send(c, "GET", "/-/ready").body, "ok\n");

  // Query first, then a form body; the text is upper-cased before parsing.
  auto a = Send(c, "PUT", "/-/logging?level=debug");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "DEBUG\n");
  EXPECT_EQ(base::log::Level(), base::log::kDebug);
  EXPECT_TRUE(logs.Contains("\"msg\":\"log level changed\",\"level\":\"DEBUG\""));
  // Without a query parameter the level is taken from the form body.
  a = Send(c, "PUT", "/-/logging", {}, "level=warn", "application/x-www-form-urlencoded");
  EXPECT_EQ(a.body, "WARN\n");
  // An empty level in the query counts as absent, so the body decides. There "%2B" stands for "+",
  // since a bare plus in a form means a space, and "info+2" is a level two steps above info.
  a = Send(c, "PUT", "/-/logging?level=", {}, "level=info%2B2",
           "application/x-www-form-urlencoded");
  EXPECT_EQ(a.body, "INFO+2\n");
  EXPECT_EQ(Send(c, "GET", "/-/logging").body, "INFO+2\n");
  // Puts the process-wide level back for the tests that follow.
  base::log::SetLevel(base::log::kInfo);
}

using testsupport::Gunzip;

// Walks through the content negotiation of /metrics: the Accept header picks between plain text,
// OpenMetrics and protobuf, and Accept-Encoding decides on gzip. The client does not unpack
// anything, so headers and bodies are seen as they were sent.
TEST(HTTPEndpoints, MetricsFormatsAndGzipOverTheWire) {
  Running r(Options());
  auto c = r.Client();
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(res->body, HasSubstr("tavrel_sip_messages_total{"));

  res = c.Get("/metrics", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  EXPECT_THAT(Gunzip(res->body), HasSubstr("# TYPE tavrel_sip_messages_total counter\n"));

  res = c.Get("/metrics", {{"Accept", "application/openmetrics-text; version=1.0.0"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // OpenMetrics requires this end marker, by which a reader can tell a complete exposition from
  // one cut short.
  EXPECT_THAT(res->body, ::testing::EndsWith("# EOF\n"));

  // The parameters are sent without spaces and come back with them, so the answer's type is the
  // server's own text and not an echo of the request.
  res = c.Get("/metrics", {{"Accept",
                            "application/vnd.google.protobuf;proto=io.prometheus.client."
                            "MetricFamily;encoding=delimited"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");

  // A weight of 0 refuses gzip, even where "*" allows everything else.
  res = c.Get("/metrics", {{"Accept-Encoding", "gzip;q=0, *"}});
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_THAT(res->body, HasSubstr("# TYPE tavrel_sip_messages_total counter\n"));
  // Gzip is not named here; the wildcard with a weight above 0 is enough to allow it.
  res = c.Get("/metrics", {{"Accept-Encoding", "br, *;q=0.5"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");

  // Operational answers are never compressed.
  res = c.Get("/-/healthy", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok\n");
  EXPECT_FALSE(res->has_header("Content-Encoding"));
}

TEST(HTTPEndpoints, LandingPageNamesTheProgramAndItsEndpoints) {
  auto o = Options();
  // The version holds the characters that HTML treats specially, and the expected page shows them
  // escaped. The page's links are relative, so they also work when a proxy serves it under a path
  // prefix.
  o.version = "1.2.4-dev.3+<abc&>";
  Running r(std::move(o));
  ASSERT_GT(r.port, 0);
  auto c = r.Client();
  auto res = c.Get("/", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->body,
            "<!DOCTYPE html>\n"
            "<html>\n"
            "<head><meta charset=\"utf-8\"><title>tavrel</title></head>\n"
            "<body>\n"
            "<h1>tavrel</h1>\n"
            "<p>Passive voice-over-IP monitor, version 1.2.4-dev.3+&lt;abc&amp;&gt;.</p>\n"
            "<ul>\n"
            "<li><a href=\"metrics\">Metrics</a></li>\n"
            "<li><a href=\"-/healthy\">Health</a></li>\n"
            "<li><a href=\"-/ready\">Readiness</a></li>\n"
            "</ul>\n"
            "</body>\n"
            "</html>\n");
  // Only "/" itself.
  EXPECT_EQ(Send(c, "GET", "/index.html").status, 404);
}

// Options for a server on the given address.
ServerOptions ListeningOn(const std::string& listen) {
  // Replaces the kernel-chosen port with a given address, for the tests that need a port already
  // in use.
  auto o = Options();
  o.listen = listen;
  return o;
}

// Starts a second server on the port the first one holds. Start itself reports nothing:
// WaitListening returns empty instead of blocking, and the reason arrives through the result
// queue.
TEST(HTTPServer, BindFailureGoesToTheResultQueue) {
  LogCapture logs;
  Running first(Options());
  ASSERT_GT(first.port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(first.port);
  Server second(ListeningOn(listen));
  second.Start();
  EXPECT_FALSE(second.WaitListening().has_value());
  auto res = second.Result().Receive();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().Text(), "listen tcp " + listen + ": bind: address already in use");
  second.Shutdown();
  // This line is logged although the bind failed, so it announces the attempt; it is no proof that
  // the server listens.
  EXPECT_TRUE(logs.Contains("\"msg\":\"metrics server listening\",\"addr\":\"" + listen));
}

// Covers the three ways a server can stand when it is shut down with a report: failed to bind,
// running normally, and never started.
TEST(HTTPServer, ShutdownAndReportLogsOnlyRealErrors) {
  LogCapture logs;
  Running first(Options());
  ASSERT_GT(first.port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(first.port);
  Server taken(ListeningOn(listen));
  taken.Start();
  // Nothing waits between Start and this call, so the report has to pick up the bind error itself,
  // however late the server meets it.
  taken.ShutdownAndReport();
  EXPECT_TRUE(logs.Contains("\"msg\":\"metrics server exited with error\",\"err\":\"listen tcp " +
                            listen + ": bind: address already in use\""))
      << logs.All();
  // A normal stop also ends with an error value, "http: Server closed", and that one must stay out
  // of the log.
  first.server.ShutdownAndReport();
  EXPECT_EQ(logs.All().find("exited with error\",\"err\":\"http: Server closed"),
            std::string::npos);
  Server never(Options());
  never.ShutdownAndReport();  // never started: returns at once
}

// After a normal Shutdown the queue delivers ErrServerClosed, so a reader can tell an ordered stop
// from a failure by comparing the error. The address logged at start shows the real port, not the
// 0 that was asked for.
TEST(HTTPServer, ShutdownResultIsServerClosed) {
  LogCapture logs;
  Running r(Options());
  ASSERT_GT(r.port, 0);
  EXPECT_TRUE(logs.Contains(
      "\"msg\":\"Listening on\",\"address\":\"127.0.0.1:" + std::to_string(r.port) + "\""));
  EXPECT_TRUE(logs.Contains("\"msg\":\"TLS is disabled.\",\"http2\":false"));
  r.server.Shutdown();
  auto res = r.server.Result().Receive();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error(), ErrServerClosed());
  auto c = r.Client();
  EXPECT_FALSE(c.Get("/-/healthy"));
}

// Holds a scrape inside a collector and shuts the server down meanwhile. Shutdown must refuse new
// connections, wait for the scrape and let it finish with its full answer.
TEST(HTTPServer, GracefulShutdownWaitsForTheScrapeInProgress) {
  auto reg = std::make_shared<metrics::Registry>();
  auto gate = std::make_shared<testsupport::GateCollector>();
  ASSERT_TRUE(reg->Register(gate));
  auto o = Options();
  o.metrics = std::make_unique<metrics::Handler>(reg, metrics::HandlerOptions{});
  Running r(std::move(o));
  ASSERT_GT(r.port, 0);
  // Written by the client thread and read after its join, so it needs no lock.
  Answer scrape{0, ""};
  std::thread client([&] {
    auto c = r.Client();
    scrape = Send(c, "GET", "/metrics");
  });
  // The scrape must be inside the collector before Shutdown starts; otherwise the listener might
  // close first and the scrape would be refused.
  gate->WaitEntered();
  std::atomic<bool> shutdown_done{false};
  std::thread stopper([&] {
    r.server.Shutdown();
    shutdown_done = true;
  });
  // The listener closes first: new connections are refused while the scrape runs.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    // Each probe uses a new client and therefore a new connection, which is what shows whether the
    // listener is still open.
    httplib::Client c("127.0.0.1", r.port);
    c.set_connection_timeout(0, 200000);
    return !c.Get("/-/healthy");
  }));
  EXPECT_FALSE(shutdown_done.load());
  // Has to come before the joins: the scrape waits for the gate and Shutdown waits for the scrape,
  // so joining first would hang the test.
  gate->Release();
  client.join();
  stopper.join();
  EXPECT_EQ(scrape.status, 200);
  EXPECT_TRUE(shutdown_done.load());
}

// A registry whose exposition (about 10 MB) is more than the socket buffers of both ends hold.
std::shared_ptr<metrics::Registry> LargeRegistry() {
  // Each of the 80000 samples has a label of at least 101 characters. With the name, the
  // punctuation and the value a line comes to about 120 bytes, which makes 80000 * 120 = 9.6 MB.
  auto reg = std::make_shared<metrics::Registry>();
  auto big = std::make_shared<metrics::GaugeVec<1>>(
      "big", "A family larger than the socket buffers.", std::array<std::string_view, 1>{"n"});
  const std::string pad(100, 'x');
  for (int i = 0; i < 80000; ++i) big->With(pad + std::to_string(i)).Set(i);
  EXPECT_TRUE(reg->Register(big));
  return reg;
}

TEST(HTTPServer, StalledScraperGetsTheWholeAnswer) {
  // About 10 MB of exposition: more than the socket buffers of both ends hold, so the server
  // has to wait for the scraper to read.
  auto reg = LargeRegistry();
  // Rendered directly from the registry that the server will use. The values do not change
  // afterwards, so the body on the wire must equal this text.
  const std::string want = *metrics::Handler(reg, {}).ServeHTTP({}).body;
  auto o = Options();
  o.metrics = std::make_unique<metrics::Handler>(reg, metrics::HandlerOptions{});
  Running r(std::move(o));
  ASSERT_GT(r.port, 0);

  const int fd =
      SendRequest(r.port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 4096);
  ASSERT_GE(fd, 0);
  // FIONREAD gives the bytes waiting in the receive buffer. Once there are some, the server has
  // begun its answer, so the stall falls into the middle of it and not before it.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
  }));
  // The stall under test: longer than the HTTP library's own write time-outs together (a
  // send blocked for 5 s, then 5 s waiting to write again), which used to cut the answer short.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const std::string answer = ReadToEnd(fd);
  const auto head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_THAT(answer.substr(0, head_end),
              HasSubstr("Content-Length: " + std::to_string(want.size())));
  // The 4 bytes are the blank line "\r\n\r\n" that separates head and body.
  EXPECT_EQ(answer.size() - head_end - 4, want.size());
  // Compares inside EXPECT_TRUE because EXPECT_EQ would print both 10 MB texts on a mismatch.
  EXPECT_TRUE(answer.compare(head_end + 4, std::string::npos, want) == 0);
}

TEST(HTTPServer, ShutdownGivesAnAnswerInProgressABoundedGrace) {
  auto reg = LargeRegistry();
  const size_t full = metrics::Handler(reg, {}).ServeHTTP({}).body->size();
  auto o = Options();
  o.metrics = std::make_unique<metrics::Handler>(reg, metrics::HandlerOptions{});
  // With one second of grace, the 20 s limit below is far more than an orderly stop needs, even on
  // a slow machine.
  o.shutdown_grace = std::chrono::seconds(1);
  Running r(std::move(o));
  ASSERT_GT(r.port, 0);
  // A scraper that asks and then reads nothing: its answer stays in progress.
  const int fd =
      SendRequest(r.port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 4096);
  ASSERT_GE(fd, 0);
  // The answer has to be under way before the shutdown, or there would be nothing in progress for
  // the grace to apply to.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
  }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    r.server.Shutdown();
    stopped = true;
  });
  // Without the grace the shutdown would wait for this scraper for ever.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(20)));
  stopper.join();
  const std::string answer = ReadToEnd(fd);
  // What is left to read is what the sockets had buffered when the server gave up. Even with the
  // response head included it is less than the full body, so the answer was really cut.
  EXPECT_LT(answer.size(), full);
}

// Checks that the deadlines cover a whole phase of the request and not a single read: a peer that
// keeps sending a little at a time is cut off as well as a silent one.
TEST(HTTPServer, ARequestMustArriveWholeWithinItsDeadlines) {
  auto o = Options();
  o.connection_limits = {.max_connections = 64,
                         .max_per_address = 64,
                         .idle = std::chrono::milliseconds(300),
                         .headers = std::chrono::milliseconds(600),
                         .body = std::chrono::milliseconds(600)};
  Running r(std::move(o));
  ASSERT_GT(r.port, 0);
  struct Case {
    std::string name;
    std::string start;  // sent at once
    std::string drip;   // then one byte of this every 100 ms, for ever
  };
  // Neither slow request can complete in time. The header drip contains no blank line to end the
  // head, and the 100 body bytes at one per 100 ms would take 10 s against a limit of 600 ms.
  const std::vector<Case> cases = {
      {"silent", "", ""},
      {"headers", "GET /-/healthy HTTP/1.1\r\n",
       "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"body",
       "PUT /-/logging HTTP/1.1\r\nHost: x\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n",
       std::string(100, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = SendRequest(r.port, c.start);
    ASSERT_GE(fd, 0);
    size_t sent = 0;
    // The server cuts the connection however steadily the bytes come (each drip is far
    // within any per-read time-out).
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          char b;
          const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
          // A return of 0 is an orderly close. Any error other than EAGAIN, such as a reset, also
          // means that the connection is gone; EAGAIN just means that nothing has arrived yet.
          if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
          if (!c.drip.empty()) {
            ::send(fd, &c.drip[sent % c.drip.size()], 1, MSG_NOSIGNAL);
            ++sent;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        std::chrono::seconds(20)));
    ::close(fd);
    if (!c.drip.empty()) {
      // At one byte per 100 ms a limit of 600 ms leaves room for about six bytes, so a count that
      // reaches the length of the drip means the deadline did not work.
      EXPECT_LT(sent, c.drip.size()) << "the request was completed";
    }
  }
  // A request that comes whole is answered.
  auto cl = r.Client();
  // The same short limits must not get in the way of an ordinary request.
  EXPECT_EQ(Send(cl, "GET", "/-/healthy").status, 200);
}

TEST(HTTPServer, ShutdownClosesAnIdleKeepAliveConnectionAtOnce) {
  Running r(Options());
  ASSERT_GT(r.port, 0);
  const int fd = SendRequest(r.port, "GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_GE(fd, 0);
  std::string got;
  // Reads until the full answer is in, so that the connection is idle when the shutdown begins and
  // the later recv cannot return a leftover byte.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.ends_with("\r\n\r\nok\n");
  }));
  // Shows that the server meant to keep the connection open, so the close seen below comes from
  // the shutdown.
  EXPECT_THAT(got, HasSubstr("Keep-Alive: "));
  // The connection is idle now, kept open for a next request.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    r.server.Shutdown();
    stopped = true;
  });
  // The server closes it right away; waiting out the keep-alive time-out (5 s) would take
  // longer than this limit.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        char c;
        // The answer has been read completely, so a 0 here can only be the server's close.
        return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
      },
      std::chrono::seconds(3)));
  stopper.join();
  EXPECT_TRUE(stopped.load());
  ::close(fd);
}

TEST(HTTPServer, AcceptQueueIsTheLongestTheSystemAllows) {
  Running r(Options());
  ASSERT_GT(r.port, 0);
  // The kernel cuts the backlog passed to listen down to this value, so it is the longest queue a
  // listener can get.
  std::ifstream f("/proc/sys/net/core/somaxconn");
  uint32_t somaxconn = 0;
  ASSERT_TRUE(f >> somaxconn);
  // The listening socket of this process on the port; for a listener the kernel reports
  // the longest accept queue in tcpi_sacked.
  std::optional<uint32_t> backlog;
  // The server does not hand out its listening socket, so the test searches the descriptors of its
  // own process for it.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    // Descriptors that are not sockets fail the first call, and connected sockets are not
    // accepting. What remains must be an IPv4 listener on the server's port, which leaves out any
    // other listener in the process.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != r.port) {
      continue;
    }
    tcp_info info{};
    socklen_t ilen = sizeof info;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &ilen), 0);
    backlog = info.tcpi_sacked;
  }
  ASSERT_TRUE(backlog.has_value());
  EXPECT_EQ(*backlog, somaxconn);
}

// Hashes with cost 4, the lowest that bcrypt allows, to keep the tests quick. No random bytes are
// passed, so the library draws the salt from the system and two hashes of one password differ. The
// result points into data and is copied into the returned string before data goes out of scope.
std::string BcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), salt, &data);
  return h == nullptr ? "" : h;
}

// Standard base64 with padding. Three bytes become four characters of 6 bits each: "Man" gives
// "TWFu".
std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += k[(n >> s) & 63];
  }
  // One byte is left: its 8 bits fill two characters, and "==" completes the group of four.
  if (i + 1 == in.size()) {
    const uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes are left: their 16 bits fill three characters and one "=" follows, so "a:" becomes
    // "YTo=".
    const uint32_t n = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += k[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Builds an Authorization value. The user name must not contain a colon, because the reader splits
// at the first one.
std::string Basic(const std::string& user, const std::string& pass) {
  return "Basic " + Base64(user + ":" + pass);
}

// Follows one running server through several rewrites of its web configuration file: with users,
// with users removed, unreadable, and emptied. No step restarts the server, so each change shows
// that the file is consulted again.
TEST(HTTPGuard, BasicAuthHeadersRateLimitAndReload) {
  LogCapture logs;
  const auto dir = TempDir();
  const auto cfg = dir / "web.yml";
  const std::string hash = BcryptHash("s3cret");
  WriteFile(cfg, "basic_auth_users:\n  alice: " + hash +
                     "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  Running r(Options(cfg.string()));
  ASSERT_GT(r.port, 0);
  auto c = r.Client();

  // Even the refusal carries the configured X-Frame-Options header, and it stays uncompressed
  // although the client would accept gzip.
  auto res = c.Get("/-/healthy", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "Unauthorized\n");
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic");
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "deny");
  // In the NUL case the 8 bytes are "s3cret", a zero byte and "x". The hash function reads a C
  // string and would stop after "s3cret", so such a password has to be refused before it is
  // hashed.
  for (const auto& [auth, want] : std::vector<std::pair<std::string, int>>{
           {Basic("alice", "s3cret"), 200},
           {Basic("alice", "s3cret"), 200},  // from the cache
           {Basic("alice", "wrong"), 401},
           {Basic("bob", "s3cret"), 401},
           {Basic("alice", std::string("s3cret\0x", 8)), 401},
           {"Basic !!!", 401},
           {"Bearer abc", 401},
       }) {
    res = c.Get("/-/healthy", {{"Authorization", auth}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, want) << auth;
  }
  res = c.Get("/metrics", {{"Authorization", Basic("alice", "s3cret")}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Neither the password nor its hash may reach the log, whether the login succeeded or failed.
  EXPECT_FALSE(logs.Contains("s3cret"));
  EXPECT_FALSE(logs.Contains(hash));

  // Read again for every request: without users the probes are open.
  WriteFile(cfg, "rate_limit:\n  burst: 2\n  interval: 1h\n");
  EXPECT_EQ(Send(c, "GET", "/-/healthy").status, 200);

  // A file that no longer parses: 500 and a log line.
  WriteFile(cfg, "tls_server_config: [\n");
  auto a = Send(c, "GET", "/-/healthy");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Internal Server Error\n");
  EXPECT_TRUE(logs.Contains("\"msg\":\"Unable to parse configuration\""));

  // Emptied in place (a rewrite caught half-way), or left with blanks only: still an error,
  // never "no users configured".
  for (const std::string text : {"", "  \n\n"}) {
    // Goes back to a valid file first. The 401 proves that the server recovered, so the 500 that
    // follows comes from the emptied file and not from the broken one before it.
    WriteFile(cfg, "basic_auth_users:\n  alice: " + hash + "\n");
    EXPECT_EQ(Send(c, "GET", "/-/healthy").status, 401);
    WriteFile(cfg, text);
    EXPECT_EQ(Send(c, "GET", "/-/healthy").status, 500);
  }
  fs::remove_all(dir);
}

TEST(HTTPGuard, RateLimitAnswers429) {
  LogCapture logs;
  const auto dir = TempDir();
  const auto cfg = dir / "web.yml";
  // With an interval of an hour no token comes back during the test, so the burst of 2 admits
  // exactly two requests and the third gets 429.
  WriteFile(cfg, "rate_limit:\n  burst: 2\n  interval: 1h\n");
  Running r(Options(cfg.string()));
  ASSERT_GT(r.port, 0);
  // The interval is logged in nanoseconds: 3600 s * 10^9 = 3600000000000.
  EXPECT_TRUE(
      logs.Contains("\"msg\":\"Rate Limiter is enabled.\",\"burst\":2,\"interval\":3600000000000"));
  auto c = r.Client();
  EXPECT_EQ(Send(c, "GET", "/-/healthy").status, 200);
  EXPECT_EQ(Send(c, "GET", "/-/healthy").status, 200);
  const auto a = Send(c, "GET", "/-/healthy");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, "Too Many Requests\n");
  fs::remove_all(dir);
}

// A key without a certificate is a configuration error. It ends the server before it listens: the
// result queue carries the reason and WaitListening returns empty.
TEST(HTTPGuard, InvalidConfigurationServesNothing) {
  const auto dir = TempDir();
  const auto cfg = dir / "web.yml";
  WriteFile(cfg, "tls_server_config:\n  key_file: x.key\n");
  Server s(Options(cfg.string()));
  s.Start();
  auto res = s.Result().Receive();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().Text(), "missing one of cert or cert_file");
  EXPECT_FALSE(s.WaitListening().has_value());
  fs::remove_all(dir);
}

// Unknown fields, repeated keys and wrong types are errors here, so a misspelt setting is reported
// and not silently ignored.
TEST(WebConfig, StrictParsingAndChecks) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: accepted
  };
  // The error is matched as a substring. An explicit empty mapping "{}" is accepted, while text
  // that holds no document at all, be it blank or just a comment, is refused as empty.
  const std::vector<Case> cases = {
      {"{}\n", ""},
      {"", "web configuration is empty"},
      {" \n\t\n", "web configuration is empty"},
      {"# nothing\n", "web configuration is empty"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n", ""},
      {"foo: 1\n", "field foo not found in type web.Config"},
      {"tls_server_config:\n  certfile: a\n", "field certfile not found in type web.TLSConfig"},
      {"rate_limit:\n  burst: 1\n  burst: 2\n", "already set"},
      {"rate_limit:\n  burst: many\n", "expected an integer"},
      {"rate_limit:\n  interval: 5x\n", "unknown unit"},
      {"http_server_config:\n  http2: maybe\n", "expected a boolean"},
      {"http_server_config:\n  headers:\n    X-Foo: bar\n",
       "HTTP header \"X-Foo\" can not be configured"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "invalid value for X-Frame-Options. Expected one of: [\"deny\" \"sameorigin\"], but got: "
       "\"allow\""},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n",
       "invalid value for Content-Security-Policy"},
      {"tls_server_config:\n  min_version: TLS99\n", "unknown TLS version: TLS99"},
      {"tls_server_config:\n  cipher_suites: [TLS_FAKE]\n", "unknown cipher: TLS_FAKE"},
      {"tls_server_config:\n  curve_preferences: [CurveP999]\n", "unknown curve: CurveP999"},
      {"tls_server_config: [\n", "yaml:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = ParseWebConfig(c.yaml, "/etc/tavrel");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    }
  }
  // The second argument is the directory that relative file names are resolved against:
  // certs/a.crt becomes /etc/tavrel/certs/a.crt, while the absolute key path stays as it is.
  auto r = ParseWebConfig(
      "tls_server_config:\n  cert_file: certs/a.crt\n  key_file: /abs/b.key\n"
      "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]\n"
      "  curve_preferences: [X25519, CurveP256]\nhttp_server_config:\n  http2: false\n",
      "/etc/tavrel");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tls.cert_file, "/etc/tavrel/certs/a.crt");
  EXPECT_EQ(r->tls.key_file, "/abs/b.key");
  // The TLS 1.2 suite is turned into its OpenSSL name. The TLS 1.3 suite is accepted but left out
  // of this list, as OpenSSL sets those separately.
  EXPECT_EQ(r->tls.cipher_suites, std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"});
  EXPECT_EQ(r->tls.curve_preferences, (std::vector<std::string>{"X25519", "P-256"}));
  EXPECT_FALSE(r->http2);
  // The file sets no versions, so these are the defaults: TLS 1.2 as the lowest and TLS 1.3 as the
  // highest.
  EXPECT_EQ(r->tls.min_version, 0x0303);
  EXPECT_EQ(r->tls.max_version, 0x0304);
}

// Each text parses without error; the faults lie in how the settings fit together or in the files
// they name, and show up in BuildTLS.
TEST(WebConfig, TLSSectionChecks) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: no TLS configured
  };
  // A section that sets just client_auth_type already counts as TLS being wanted, so it asks for a
  // certificate instead of falling back to plain HTTP.
  const std::vector<Case> cases = {
      {"tls_server_config: {}\n", ""},
      {"tls_server_config:\n  key_file: k\n", "missing one of cert or cert_file"},
      {"tls_server_config:\n  cert_file: c\n", "missing one of key or key_file"},
      {"tls_server_config:\n  client_auth_type: RequireAndVerifyClientCert\n",
       "missing one of cert or cert_file"},
      {"tls_server_config:\n  cert: x\n  cert_file: c\n  key_file: k\n",
       "at most one of cert and cert_file must be configured"},
      {"tls_server_config:\n  cert_file: /nonexistent.crt\n  key_file: k\n",
       "failed to load X509KeyPair: open /nonexistent.crt"},
      {"tls_server_config:\n  cert: garbage\n  key: garbage\n", "failed to load X509KeyPair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = ParseWebConfig(c.yaml, "/");
    ASSERT_TRUE(cfg) << cfg.error().Text();
    auto t = BuildTLS(cfg->tls);
    if (c.error.empty()) {
      ASSERT_TRUE(t);
      // A success that holds a null pointer means "no TLS", which is different from an error.
      EXPECT_EQ(*t, nullptr);
    } else {
      ASSERT_FALSE(t);
      EXPECT_THAT(t.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST(WebConfig, BcryptHashesAreCheckedAtLoad) {
  const std::string good = BcryptHash("pw");
  EXPECT_TRUE(CheckBcryptHash(good));
  // The prefix "$2b$04$" is 7 characters, so substr(7) is the salt and digest. The bad ones have
  // no bcrypt form, a cost outside 4 to 31, an unknown "$3b$" variant, or a length other than the
  // 60 characters of a real hash.
  for (const std::string& bad :
       {std::string("plaintext"), "$2b$03$" + good.substr(7), "$2b$32$" + good.substr(7),
        "$3b$10$" + good.substr(7), good.substr(0, 58), good + "x", good.substr(0, 58) + "!"}) {
    EXPECT_FALSE(CheckBcryptHash(bad)) << bad;
  }
  WebConfig c;
  c.users = {{"alice", good}, {"bob", "not-a-hash"}};
  auto st = ValidateUsers(c);
  ASSERT_FALSE(st);
  // The message names the user whose hash is wrong, so the entry can be found, but must not repeat
  // the value, which might be a password entered by mistake.
  EXPECT_THAT(st.error().Text(), HasSubstr("\"bob\""));
  EXPECT_THAT(st.error().Text(), ::testing::Not(HasSubstr("not-a-hash")));
}

TEST(Auth, ParseBasicAuth) {
  // The split is at the first colon: the user is "al" and the password keeps its own colon,
  // "ice:pw".
  auto up = ParseBasicAuth("Basic " + Base64("al:ice:pw"));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->first, "al");
  EXPECT_EQ(up->second, "ice:pw");
  // The scheme name is matched without regard to case, and an empty password is still well formed.
  EXPECT_TRUE(ParseBasicAuth("bAsIc " + Base64("a:")));
  for (const char* bad : {"", "Basic", "Basic YWxpY2U=", "Basic YWxp!2U6cHc=", "Basic YWxpY2U6cHc",
                          "Bearer YWxpY2U6cHc="}) {
    EXPECT_FALSE(ParseBasicAuth(bad)) << bad;
  }
  BasicAuth auth;
  const std::map<std::string, std::string> users = {{"alice", BcryptHash("pw")}};
  EXPECT_TRUE(auth.Check(users, "alice", "pw", "10.0.0.1"));
  EXPECT_FALSE(auth.Check(users, "alice", "pw2", "10.0.0.1"));
  EXPECT_FALSE(auth.Check(users, "mallory", "pw", "10.0.0.1"));
  // The third byte is a zero. Read as a C string this would equal the right password, so the full
  // length has to be looked at.
  EXPECT_FALSE(auth.Check(users, "alice", std::string("pw\0", 3), "10.0.0.1"));
}

// Check remembers successful logins and gives each address a budget for real hash comparisons. The
// order of the steps matters: alice's success is stored first, then one address uses up its
// budget, and the later checks show which logins still pass without a comparison.
TEST(Auth, FailedAttemptsAreThrottledPerAddressAndNeverEvictASuccess) {
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1)};
  BasicAuth auth(clock);
  const std::string hash = BcryptHash("pw");
  const std::map<std::string, std::string> users = {{"alice", hash}, {"carol", BcryptHash("c")}};
  ASSERT_TRUE(auth.Check(users, "alice", "pw", "10.0.0.1"));
  // Far more distinct failures than the success cache holds, all from one address...
  for (int i = 0; i < 150; ++i) {
    // The clock stands still during the loop, so no budget comes back and 150 failures are more
    // than the address may spend.
    EXPECT_FALSE(auth.Check(users, "alice", "wrong" + std::to_string(i), "10.0.0.9"));
  }
  // ...spend its budget: now even a right password that was never remembered is refused, so
  // no comparison decided it;
  EXPECT_FALSE(auth.Check(users, "carol", "c", "10.0.0.9"));
  // a success remembered before is still let through, as failures never evict it;
  EXPECT_TRUE(auth.Check(users, "alice", "pw", "10.0.0.9"));
  // The address of the first login has spent nothing on failures, and the remembered success still
  // holds there.
  EXPECT_TRUE(auth.Check(users, "alice", "pw", "10.0.0.1"));
  // another address still gets its comparisons;
  EXPECT_FALSE(auth.Check(users, "alice", "wrong", "10.0.0.2"));
  // and the throttled one gets one more attempt per second.
  clock.Advance(std::chrono::seconds(1));
  // One second has given back one attempt, and carol's password, refused above, is now compared
  // and found right.
  EXPECT_TRUE(auth.Check(users, "carol", "c", "10.0.0.9"));
  // A new hash for the same user, as after a password change. The clock moves on another second
  // because carol's login used up the one attempt regained.
  const std::map<std::string, std::string> rotated = {{"alice", BcryptHash("new")}};
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(auth.Check(rotated, "alice", "new", "10.0.0.9"));
  // The old password's success is keyed by the old hash: it does not open the new one.
  EXPECT_FALSE(auth.Check(rotated, "alice", "pw", "10.0.0.1"));
}

// Burst 2 and one token per 10 s. After 5 s there is only half a token, so the request is refused;
// that refusal does not cost the half already earned, and 5 s later the token is whole.
TEST(Auth, RateLimiterRefillsOneTokenPerIntervalPerAddress) {
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1)};
  RateLimiter l(2, std::chrono::seconds(10), clock);
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_FALSE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("b"));  // another client has its own tokens
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(l.Allow("a"));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_FALSE(l.Allow("a"));
  // An hour would be worth 360 tokens at this rate, but the bucket holds no more than 2.
  clock.Advance(std::chrono::hours(1));  // never more than the burst
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_FALSE(l.Allow("a"));
  // A burst of 0 leaves no room for a token, so nothing is ever admitted.
  RateLimiter none(0, std::chrono::seconds(1), clock);
  EXPECT_FALSE(none.Allow("a"));
}

// One token per address, an hour to refill it and room for 3 addresses. The clock never moves, so
// a bucket becomes full again only through being forgotten or through Give.
TEST(Auth, AddressTableIsBoundedAndForgetsTheLeastRecentlyUsed) {
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1)};
  AddressBuckets b(1, std::chrono::hours(1), 3, clock);
  EXPECT_TRUE(b.Take("a"));
  EXPECT_TRUE(b.Take("b"));
  EXPECT_TRUE(b.Take("c"));
  // A refused Take still counts as use of the entry, which decides who goes when a fourth address
  // arrives.
  EXPECT_FALSE(b.Take("a"));  // a is now the most recent, b the least
  EXPECT_TRUE(b.Take("d"));   // b is forgotten
  EXPECT_EQ(b.Size(), 3u);
  EXPECT_FALSE(b.Take("a"));
  EXPECT_FALSE(b.Take("c"));
  // The table is full again and the checks of a and c left d as the least recently used, so it is
  // d that makes room here.
  EXPECT_TRUE(b.Take("b"));  // back with a full bucket
  // Give returns a token. Two calls on a bucket that holds 1 leave it at 1, so one Take succeeds
  // and the next is refused.
  b.Give("b");
  b.Give("b");  // never beyond the burst
  EXPECT_TRUE(b.Take("b"));
  EXPECT_FALSE(b.Take("b"));
}

}  // namespace
}  // namespace tavrel::http
