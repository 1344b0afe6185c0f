// The bounded call table of a live tavrel on loopback: a flood of new calls past -max-calls is
// counted and not tracked, calls in the table go on, and tracking resumes as calls end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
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

std::string Invite(const std::string& call_id) {
  return "INVITE sip:bob@example.org SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK-" +
         call_id +
         "\r\n"
         "From: <sip:alice@example.com>;tag=f-" +
         call_id +
         "\r\n"
         "To: <sip:bob@example.org>\r\n"
         "Call-ID: " +
         call_id +
         "\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Length: 0\r\n\r\n";
}

std::string Busy(const std::string& call_id) {
  return "SIP/2.0 486 Busy Here\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK-" +
         call_id +
         "\r\n"
         "From: <sip:alice@example.com>;tag=f-" +
         call_id +
         "\r\n"
         "To: <sip:bob@example.org>;tag=t-" +
         call_id +
         "\r\n"
         "Call-ID: " +
         call_id +
         "\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Length: 0\r\n\r\n";
}

// Sends datagrams to 127.0.0.1:port; nobody needs to listen, the capture sees them on lo.
class Sender {
 public:
  explicit Sender(uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() { close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  bool Send(const std::string& text) {
    return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                  sizeof to_) == static_cast<ssize_t>(text.size());
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(LiveCallTable, FloodPastTheBoundIsCountedAndTrackingResumesAsCallsEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to capture on lo";
  const std::string dir = TempDir();
  const uint16_t sip = FreePort(Protocol::kUDP);
  const uint16_t http = FreePort(Protocol::kTCP);
  Process tavrel({kTavrel, "-iface", "lo", "-bpf", "udp port " + std::to_string(sip), "-listen",
                  "127.0.0.1:" + std::to_string(http), "-node-id", "e2e", "-max-calls", "3"},
                 {.stdout_path = dir + "/tavrel.out", .stderr_path = dir + "/tavrel.err"});
  ASSERT_TRUE(tavrel.WaitForStdout("starting capture", 20s)) << tavrel.Out() << tavrel.Err();
  ASSERT_TRUE(WaitUntil([&] { return HTTPGet(http, "/-/ready").has_value(); }, 20s));

  std::vector<Sample> s;
  // Waits until the monitor has seen `requests` requests and `responses` responses.
  const auto settle = [&](double requests, double responses) {
    return WaitUntil(
        [&] {
          auto body = HTTPGet(http, "/metrics");
          if (!body) return false;
          s = ParseExposition(*body);
          return Sum(s, "tavrel_sip_messages_total") == requests &&
                 Sum(s, "tavrel_sip_responses_total") == responses;
        },
        20s);
  };

  Sender send(sip);
  // Five new calls for a table of three.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(send.Send(Invite("flood-" + std::to_string(i))));
  ASSERT_TRUE(settle(5, 0)) << "messages " << Sum(s, "tavrel_sip_messages_total");
  EXPECT_EQ(Sum(s, "tavrel_sip_active_calls"), 3);
  EXPECT_EQ(Sum(s, "tavrel_sip_calls_dropped_total"), 2);

  // Two tracked calls fail, and one that was never tracked: only the tracked ones count.
  for (const char* id : {"flood-1", "flood-2", "flood-4"}) ASSERT_TRUE(send.Send(Busy(id)));
  ASSERT_TRUE(settle(5, 3));
  EXPECT_EQ(Sum(s, "tavrel_sip_calls_total", {{"outcome", "failed"}}), 2);
  EXPECT_EQ(Sum(s, "tavrel_sip_active_calls"), 1);

  // Room for two again: the third new call is dropped.
  for (int i = 6; i <= 8; ++i) ASSERT_TRUE(send.Send(Invite("flood-" + std::to_string(i))));
  ASSERT_TRUE(settle(8, 3));
  EXPECT_EQ(Sum(s, "tavrel_sip_active_calls"), 3);
  EXPECT_EQ(Sum(s, "tavrel_sip_calls_dropped_total"), 3);

  tavrel.Signal(SIGTERM);
  const auto status = tavrel.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << tavrel.Err();
  // Three drops within the minute: one warning.
  const std::string out = tavrel.Out();
  EXPECT_EQ(Count(out, "call table full"), 1) << out;
  EXPECT_EQ(Count(out, "\"level\":\"WARN\",\"msg\":\"call table full"), 1) << out;
}

}  // namespace
}  // namespace tavrel::e2e
