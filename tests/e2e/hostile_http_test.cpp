// Hostile clients against a live tavrel on loopback: trickled requests and connection floods,
// wrong-password floods, a noisy client under a rate limit, a web configuration emptied while
// serving, many concurrent scrapes of a large exposition, and repeated stop signals. Each
// attack is bounded in count and time; through each, a legitimate scraper must still get its
// answer within a second.
//
// Attackers connect from several loopback addresses (127.0.0.0/8 is all local), so that caps
// per client address and caps on the whole listener can be told apart.
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/helpers.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/wait.h"

namespace tavrel::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::Process;
using testsupport::Protocol;
using testsupport::WaitUntil;

const std::string kTavrel = TAVREL_BIN;
// What a legitimate scraper is allowed for its whole answer.
constexpr auto kScrapeLimit = 1s;

// A TCP connection to 127.0.0.1:port from address from (any port); -1 when it fails.
int ConnectFrom(const std::string& from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed fd (end of input or reset), without waiting.
bool ClosedByServer(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request with "Connection: close" from address from; the answer, or nothing when it did
// not arrive whole within limit.
std::optional<Reply> Request(int port, const std::string& from, const std::string& path,
                             const std::string& headers = "",
                             std::chrono::milliseconds limit = kScrapeLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int fd = ConnectFrom(from, port);
  if (fd < 0) return std::nullopt;
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string got;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos || got.size() < 12) return std::nullopt;
  Reply r;
  r.status = std::atoi(got.substr(9, 3).c_str());
  r.head = got.substr(0, end);
  r.body = got.substr(end + 4);
  return r;
}

// Status of a scrape of /metrics that arrived whole within the scrape limit; 0 when it did not.
int Scrape(int port, const std::string& from, const std::string& headers = "") {
  const auto r = Request(port, from, "/metrics", headers);
  return r ? r->status : 0;
}

std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
  }
  if (i + 1 == in.size()) {
    const uint32_t n = uint8_t(in[i]) << 16;
    out += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
  }
  return out;
}

std::string BasicAuth(const std::string& user, const std::string& pass) {
  return "Authorization: Basic " + Base64(user + ":" + pass) + "\r\n";
}

// bcrypt at cost 10, as people configure it (each comparison costs tens of milliseconds).
std::string BcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), salt, &data);
  return h == nullptr ? "" : h;
}

// tavrel capturing on lo (a filter that matches nothing of these tests unless they send SIP to
// sip_port), serving HTTP on its own port; optionally under an open-file limit.
class LiveTavrel {
 public:
  explicit LiveTavrel(const std::string& web_config = "", int nofile = 0,
                      std::vector<std::string> extra = {})
      : http_(FreePort(Protocol::kTCP)), sip_(FreePort(Protocol::kUDP)) {
    std::vector<std::string> argv;
    if (nofile > 0) {
      argv = {"prlimit", "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile), "--"};
    }
    for (const std::string& a : {kTavrel, std::string("-iface"), std::string("lo"),
                                 std::string("-bpf"), "udp port " + std::to_string(sip_),
                                 std::string("-listen"), "127.0.0.1:" + std::to_string(http_)}) {
      argv.push_back(a);
    }
    if (!web_config.empty()) {
      argv.push_back("-web.config.file");
      argv.push_back(web_config);
    }
    for (auto& a : extra) argv.push_back(std::move(a));
    p_ = std::make_unique<Process>(argv);
  }
  // Whether it has started capturing and answers on its port.
  bool Started() {
    return p_->WaitForStdout("starting capture", 20s) &&
           WaitUntil([&] { return Request(http_, "127.0.0.1", "/-/healthy", "", 2s).has_value(); },
                     20s);
  }
  int HTTPPort() const { return http_; }
  int SIPPort() const { return sip_; }
  Process& Proc() { return *p_; }

 private:
  const int http_;
  const int sip_;
  std::unique_ptr<Process> p_;
};

bool CanCapture() {
  return geteuid() == 0;
}

// Connections that trickle a request's headers, one byte per connection every second, until
// stopped; each starts with a request line, so every one of them is past its first byte.
class Tricklers {
 public:
  Tricklers(int port, const std::vector<std::string>& from, int per_address) {
    for (const auto& a : from) {
      for (int i = 0; i < per_address; ++i) {
        const int fd = ConnectFrom(a, port);
        if (fd < 0) continue;
        ::send(fd, "GET /metrics HTTP/1.1\r\nX-Slow: ", 31, MSG_NOSIGNAL);
        fds_.push_back({fd, a});
      }
    }
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (const auto& c : fds_) ::send(c.fd, "a", 1, MSG_NOSIGNAL);
        for (int i = 0; i < 10 && !stop_.load(); ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (const auto& c : fds_) ::close(c.fd);
  }
  size_t Connected() const { return fds_.size(); }
  // Connections (of address from, when given) the server has not closed.
  size_t Open(const std::string& from = "") const {
    size_t n = 0;
    for (const auto& c : fds_) {
      if ((from.empty() || c.from == from) && !ClosedByServer(c.fd)) ++n;
    }
    return n;
  }
  // Whether the i-th connection of address from (in the order opened) is still open.
  bool OpenAt(const std::string& from, size_t i) const {
    for (const auto& c : fds_) {
      if (c.from == from && i-- == 0) return !ClosedByServer(c.fd);
    }
    return false;
  }

 private:
  struct Conn {
    int fd;
    std::string from;
  };
  std::vector<Conn> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::string> Addresses(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

TEST(HostileHTTP, TrickledRequestsAreCutAtTheDeadlineAndAFullListenerShedsThem) {
  if (!CanCapture()) GTEST_SKIP() << "needs root to capture on lo";
  // 128 open files: the listener takes at most 64 connections, 4 per client address.
  LiveTavrel t("", 128);
  ASSERT_TRUE(t.Started()) << t.Proc().Out() << t.Proc().Err();
  const int port = t.HTTPPort();

  // One address beyond its cap: its oldest connections are shed, its newest kept.
  Tricklers one(port, {"127.0.0.200"}, 12);
  ASSERT_EQ(one.Connected(), 12u);
  ASSERT_TRUE(WaitUntil([&] { return one.Open() <= 4; }, 10s)) << one.Open();
  EXPECT_EQ(one.Open(), 4u);
  for (size_t i = 8; i < 12; ++i) EXPECT_TRUE(one.OpenAt("127.0.0.200", i)) << i;

  // Far more trickling connections than the listener holds, from 50 addresses.
  Tricklers many(port, Addresses(10, 50), 4);
  EXPECT_GE(many.Connected(), 150u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Scrape(port, "127.0.0.1"), 200) << "scrape " << i;
  EXPECT_TRUE(WaitUntil([&] { return many.Open() + one.Open() <= 64; }, 10s))
      << many.Open() + one.Open();

  // However long they trickle, no request gets more than 10 s from its first byte.
  EXPECT_TRUE(WaitUntil([&] { return many.Open() + one.Open() == 0; }, 30s))
      << many.Open() + one.Open();
  EXPECT_EQ(Scrape(port, "127.0.0.1"), 200);

  t.Proc().Signal(SIGTERM);
  EXPECT_EQ(t.Proc().Wait(), 0);
}

TEST(HostileHTTP, StopClosesWaitingConnectionsAtOnceAndMoreSignalsStillExitZero) {
  if (!CanCapture()) GTEST_SKIP() << "needs root to capture on lo";
  LiveTavrel t;
  ASSERT_TRUE(t.Started()) << t.Proc().Out() << t.Proc().Err();
  Tricklers slow(t.HTTPPort(), Addresses(60, 5), 2);
  ASSERT_EQ(slow.Connected(), 10u);
  EXPECT_EQ(Scrape(t.HTTPPort(), "127.0.0.1"), 200);

  // The first signal stops it; the others come while it shuts down, and after.
  std::atomic<bool> done{false};
  t.Proc().Signal(SIGTERM);
  std::thread more([&] {
    for (int i = 0; !done.load(); ++i) {
      t.Proc().Signal(i % 2 == 0 ? SIGINT : SIGTERM);
      std::this_thread::sleep_for(2ms);
    }
  });
  // The trickling connections would keep it for 10 s more; it ends well before.
  const auto status = t.Proc().Wait(5s);
  done = true;
  more.join();
  ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM";
  EXPECT_EQ(*status, 0) << t.Proc().Err();
  EXPECT_EQ(slow.Open(), 0u);
}

TEST(HostileHTTP, WrongPasswordFloodLeavesValidScrapersTheirAnswers) {
  if (!CanCapture()) GTEST_SKIP() << "needs root to capture on lo";
  const std::string dir = TempDir();
  const std::string cfg = dir + "/web.yml";
  WriteFile(cfg, "basic_auth_users:\n  alice: " + BcryptHash("s3cret") + "\n");
  LiveTavrel t(cfg);
  ASSERT_TRUE(t.Started()) << t.Proc().Out() << t.Proc().Err();
  const int port = t.HTTPPort();
  const std::string good = BasicAuth("alice", "s3cret");
  // A scraper that has authenticated before (its success is remembered).
  ASSERT_EQ(Request(port, "127.0.0.1", "/metrics", good, 10s).value_or(Reply{}).status, 200);

  // 200 clients from four addresses, wrong passwords for the real user and for made-up ones.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 200; ++i) {
    flood.emplace_back([&, i] {
      const std::string from = "127.0.0." + std::to_string(70 + i % 4);
      const std::string user = i % 2 == 0 ? "alice" : "mallory" + std::to_string(i);
      for (int n = 0; !stop.load() && n < 50; ++n) {
        const auto r =
            Request(port, from, "/metrics", BasicAuth(user, "guess" + std::to_string(n)), 10s);
        if (r && r->status == 401) ++refused;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return refused.load() >= 200; }, 20s)) << refused.load();
  // The scraper that authenticated before, from the flood's own address and from its own,
  // and one that never has, from an address of its own.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Scrape(port, "127.0.0.1", good), 200) << i;
    EXPECT_EQ(Scrape(port, "127.0.0.70", good), 200) << i;
  }
  EXPECT_EQ(Scrape(port, "127.0.0.2", good), 200);
  stop = true;
  for (auto& th : flood) th.join();

  t.Proc().Signal(SIGTERM);
  EXPECT_EQ(t.Proc().Wait(), 0);
}

TEST(HostileHTTP, RateLimitIsKeptPerClientAddress) {
  if (!CanCapture()) GTEST_SKIP() << "needs root to capture on lo";
  const std::string dir = TempDir();
  const std::string cfg = dir + "/web.yml";
  WriteFile(cfg, "rate_limit:\n  burst: 5\n  interval: 100ms\n");
  LiveTavrel t(cfg);
  ASSERT_TRUE(t.Started()) << t.Proc().Out() << t.Proc().Err();
  const int port = t.HTTPPort();

  // Four unauthenticated clients looping from one address.
  std::atomic<bool> stop{false};
  std::atomic<int> limited{0};
  std::vector<std::thread> noisy;
  for (int i = 0; i < 4; ++i) {
    noisy.emplace_back([&] {
      while (!stop.load()) {
        const auto r = Request(port, "127.0.0.80", "/metrics", "", 10s);
        if (r && r->status == 429) ++limited;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return limited.load() >= 50; }, 20s));
  // The valid scraper, from its own address, at a pace its own bucket allows.
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    if (Scrape(port, "127.0.0.1") == 200) ++served;
    std::this_thread::sleep_for(150ms);
  }
  stop = true;
  for (auto& th : noisy) th.join();
  EXPECT_EQ(served, 10);

  t.Proc().Signal(SIGTERM);
  EXPECT_EQ(t.Proc().Wait(), 0);
}

TEST(HostileHTTP, WebConfigurationEmptiedWhileServingRefusesInsteadOfOpening) {
  if (!CanCapture()) GTEST_SKIP() << "needs root to capture on lo";
  const std::string dir = TempDir();
  const std::string cfg = dir + "/web.yml";
  const std::string users = "basic_auth_users:\n  alice: " + BcryptHash("s3cret") + "\n";
  WriteFile(cfg, users);
  LiveTavrel t(cfg);
  ASSERT_TRUE(t.Started()) << t.Proc().Out() << t.Proc().Err();
  const int port = t.HTTPPort();
  EXPECT_EQ(Scrape(port, "127.0.0.1"), 401);

  for (const std::string emptied : {"", " \n\t\n"}) {
    // What ": > web.yml" leaves while a rewrite is under way.
    WriteFile(cfg, emptied);
    const auto r = Request(port, "127.0.0.1", "/metrics");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Internal Server Error\n");
    EXPECT_EQ(r->body.find("tavrel_"), std::string::npos);
    WriteFile(cfg, users);
    EXPECT_EQ(Scrape(port, "127.0.0.1", BasicAuth("alice", "s3cret")), 200);
  }
  EXPECT_TRUE(t.Proc().WaitForStdout("Unable to parse configuration", 5s));

  t.Proc().Signal(SIGTERM);
  EXPECT_EQ(t.Proc().Wait(), 0);
}

// The peak resident memory of process pid (VmHWM), in bytes; 0 when unknown.
size_t PeakResident(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// An INVITE from a random-looking domain to another, on its own call.
std::string Invite(int n) {
  const std::string from = "f" + std::to_string(n * 7919 % 100003) + ".example";
  const std::string to = "t" + std::to_string(n) + ".example";
  const std::string id = "hostile-" + std::to_string(n);
  return "INVITE sip:bob@" + to + " SIP/2.0\r\n" +
         "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK" + id + "\r\n" + "From: <sip:alice@" +
         from + ">;tag=" + id + "\r\n" + "To: <sip:bob@" + to + ">\r\n" + "Call-ID: " + id +
         "\r\n" + "CSeq: 1 INVITE\r\n" + "Content-Length: 0\r\n\r\n";
}

TEST(HostileHTTP, ConcurrentScrapesOfALargeExpositionShareOneRendering) {
  if (!CanCapture()) GTEST_SKIP() << "needs root to capture on lo";
  LiveTavrel t("", 0, {"-web.max-requests", "0"});
  ASSERT_TRUE(t.Started()) << t.Proc().Out() << t.Proc().Err();
  const int port = t.HTTPPort();

  // 10 000 calls between made-up domains: two series each, some megabytes of exposition.
  constexpr int kCalls = 10000;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(t.SIPPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kCalls; ++i) {
    const std::string m = Invite(i);
    ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (i % 200 == 199) std::this_thread::sleep_for(2ms);  // within the capture buffer
  }
  ::close(fd);
  std::string body;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto r = Request(port, "127.0.0.1", "/metrics", "", 20s);
        if (!r) return false;
        body = r->body;
        return Sum(ParseExposition(body), "tavrel_sip_messages_total") >= kCalls * 0.9;
      },
      60s))
      << Sum(ParseExposition(body), "tavrel_sip_messages_total");
  const size_t size = body.size();
  ASSERT_GT(size, 2u << 20);
  const size_t before = PeakResident(t.Proc().Pid());
  ASSERT_GT(before, 0u);

  // 40 scrapers that ask at once (connected first, then each request in one send, back to
  // back) and read nothing until all have asked.
  std::vector<int> scrapers;
  for (int i = 0; i < 40; ++i) {
    const int s = ConnectFrom("127.0.0." + std::to_string(100 + i), port);
    ASSERT_GE(s, 0);
    scrapers.push_back(s);
  }
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const int s : scrapers) {
    ASSERT_EQ(::send(s, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  // Every one of them has its answer under way.
  ASSERT_TRUE(WaitUntil([&] {
    for (const int s : scrapers) {
      char c;
      if (::recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK) != 1) return false;
    }
    return true;
  }));
  EXPECT_EQ(Scrape(port, "127.0.0.1"), 200);
  const size_t after = PeakResident(t.Proc().Pid());
  for (const int s : scrapers) ::close(s);
  // A rendering per scrape adds about 40 renderings (each its gathered families and its
  // body: over 100 expositions in all); sharing them adds one or two renderings (about 6
  // expositions each), whichever threads' heaps they land in. The bound is wide.
  const size_t growth = after > before ? after - before : 0;
  EXPECT_LT(growth, 25 * size) << "peak grew by " << growth << " bytes for 40 scrapes of " << size
                               << " bytes";
  std::printf("exposition %zu bytes; peak resident %zu -> %zu bytes (+%.1f expositions)\n", size,
              before, after, static_cast<double>(growth) / static_cast<double>(size));

  t.Proc().Signal(SIGTERM);
  EXPECT_EQ(t.Proc().Wait(), 0);
}

}  // namespace
}  // namespace tavrel::e2e
