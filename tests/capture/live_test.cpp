// Live capture on the loopback interface. Needs root or CAP_NET_RAW; skips without.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "capture/capture.h"
#include "support/wait.h"

namespace tavrel::capture {
namespace {

Config Loopback(std::string filter = "") {
  Config c;
  c.interface = "lo";
  c.bpf_filter = std::move(filter);
  c.buffer_mb = 2;
  return c;
}

// Opens lo, or skips the test when this process may not capture.
std::unique_ptr<Source> openOrSkip(const Config& cfg) {
  auto src = NewLive(cfg);
  if (!src && src.error().Text().find("CAP_NET_RAW") != std::string::npos) return nullptr;
  EXPECT_TRUE(src) << src.error().Text();
  return src ? std::move(*src) : nullptr;
}

// var names the variable the macro declares, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define OPEN_OR_SKIP(var, cfg)                                                        \
  auto var = openOrSkip(cfg);                                                         \
  if (!var) {                                                                         \
    if (!HasFailure()) GTEST_SKIP() << "no capture rights on lo (needs CAP_NET_RAW)"; \
    return;                                                                           \
  }
// NOLINTEND(bugprone-macro-parentheses)

void SendUDP(uint16_t port, const std::string& payload) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(payload.size()));
  close(fd);
}

// Reads src until a UDP datagram with payload arrives, and returns a copy of it; nothing once
// the capture has ended.
std::optional<packet::Packet> NextWithPayload(Source& src, const std::string& payload) {
  std::optional<packet::Packet> found;
  FuncSink sink([&](const packet::Packet& p) {
    if (found || !p.UDPLayer()) return;
    const auto pl = p.UDPLayer()->payload;
    if (std::string_view(reinterpret_cast<const char*>(pl.data()), pl.size()) == payload) {
      found = p.Clone();
    }
  });
  while (!found && src.Read(sink, 64, std::chrono::milliseconds(10)) != ReadResult::kEnd) {
  }
  return found;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(LiveCaptureTest, UDPToPort5060ArrivesDecoded) {
  OPEN_OR_SKIP(src, Loopback());
  EXPECT_EQ(src->LinkType(), packet::kLinkEthernet);
  const std::string marker = "OPTIONS sip:probe-" + std::to_string(getpid()) + " SIP/2.0\r\n\r\n";
  const int64_t before = NowNs();

  // Other tests may use port 5060 at the same time: look for our own payload. Keep sending
  // until it shows, since the filter may be installed a moment after the first datagram.
  std::jthread sender([&](std::stop_token st) {
    while (!st.stop_requested()) {
      SendUDP(5060, marker);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto found = NextWithPayload(*src, marker);
  sender.request_stop();
  ASSERT_TRUE(found) << "capture ended before the datagram arrived";
  EXPECT_EQ(found->IPv4Layer()->src, INADDR_LOOPBACK);
  EXPECT_EQ(found->IPv4Layer()->dst, INADDR_LOOPBACK);
  EXPECT_EQ(found->UDPLayer()->dst_port, 5060);
  const auto& m = found->Meta();
  EXPECT_GE(m.timestamp_ns, before - 1000000000);
  EXPECT_LE(m.timestamp_ns, NowNs() + 1000000000);
  EXPECT_EQ(m.capture_length, m.length);
  EXPECT_EQ(m.capture_length, found->data().size());
  EXPECT_FALSE(m.truncated);
  EXPECT_EQ(m.interface_index, static_cast<int>(if_nametoindex("lo")));

  const auto st = src->Stats();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_GE(st->received, 1);
  src->Close();
  EXPECT_FALSE(src->Stats());
}

// The "any" pseudo-interface delivers Linux cooked frames.
TEST(LiveCaptureTest, AnyInterfaceDecodesCookedFrames) {
  Config c = Loopback("udp port 5060");
  c.interface = "any";
  c.promiscuous = false;
  OPEN_OR_SKIP(src, c);
  EXPECT_TRUE(src->LinkType() == packet::kLinkLinuxSLL || src->LinkType() == packet::kLinkLinuxSLL2)
      << src->LinkType();
  const std::string marker = "any-probe-" + std::to_string(getpid());
  std::jthread sender([&](std::stop_token st) {
    while (!st.stop_requested()) {
      SendUDP(5060, marker);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto p = NextWithPayload(*src, marker);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->UDPLayer()->dst_port, 5060);
  EXPECT_EQ(p->IPv4Layer()->dst, INADDR_LOOPBACK);
  src->Close();
}

TEST(LiveCaptureTest, CloseOnASilentInterfaceEndsTheReads) {
  // Port 9 (discard) on udp: nothing in this test sends there.
  OPEN_OR_SKIP(src, Loopback("udp port 9 and udp port 10"));
  std::atomic<int> idle_reads{0};
  std::atomic<bool> ended{false};
  std::jthread consumer([&] {
    FuncSink sink([](const packet::Packet&) {});
    for (;;) {
      const ReadResult r = src->Read(sink, 64, std::chrono::milliseconds(1));
      if (r == ReadResult::kEnd) break;
      if (r == ReadResult::kIdle) ++idle_reads;
    }
    ended = true;
  });
  // A read that finds nothing returns idle instead of waiting for traffic.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return idle_reads.load() >= 2; }));
  // Stats beside a reader that waits for traffic.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(src->Stats());
  const auto start = std::chrono::steady_clock::now();
  src->Close();
  consumer.join();
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "Close on a silent interface took "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " µs\n";
  EXPECT_TRUE(ended);
  src->Close();
}

TEST(LiveCaptureTest, StatsRacesCloseSafely) {
  OPEN_OR_SKIP(src, Loopback());
  FuncSink ignore([](const packet::Packet&) {});
  src->Read(ignore, 1, std::chrono::milliseconds(0));  // starts the reader
  std::atomic<int> scrapes{0};
  std::jthread scraper([&](std::stop_token st) {
    while (!st.stop_requested()) {
      (void)src->Stats();
      ++scrapes;
    }
  });
  // Close while the scraper is in its loop.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return scrapes.load() > 0; }));
  src->Close();
  EXPECT_FALSE(src->Stats());
  EXPECT_EQ(src->Stats().error().Text(), "capture closed");
}

TEST(LiveCaptureTest, HugeBufferIsOnlyAWarning) {
  std::vector<std::string> lines;
  base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  Config c = Loopback();
  c.buffer_mb = int64_t{1} << 40;
  auto src = openOrSkip(c);
  base::log::SetSink(nullptr);
  if (!src) {
    if (!HasFailure()) GTEST_SKIP() << "no capture rights on lo (needs CAP_NET_RAW)";
    return;
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN failed to set pcap buffer size mb=1099511627776 err="),
            std::string::npos)
      << lines[0];
  src->Close();
}

// Without rights the error carries the CAP_NET_RAW hint. Run as an unprivileged user in a
// child process, so this needs root to start with.
TEST(LiveCaptureTest, NoRightsGivesTheCapNetRawHint) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const auto src = NewLive(Loopback());
    const std::string text = src ? "opened" : src.error().Text();
    [[maybe_unused]] auto n = write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child could not drop rights";
  EXPECT_EQ(text,
            "open interface \"lo\": Permission Denied \xE2\x80\x94 set CAP_NET_RAW with: setcap "
            "cap_net_raw+ep <binary>");
}

}  // namespace
}  // namespace tavrel::capture
