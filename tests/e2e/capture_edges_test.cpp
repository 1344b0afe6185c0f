// Whole-program tests of capture input at its edges: a SIP message split into IPv4 fragments,
// replayed from a file and captured live on lo, and capture times from 2038-01-19 on. lo's MTU
// of 65536 never fragments a datagram, so the live test sends the fragments through a raw socket
// (root or CAP_NET_RAW; skips without).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "capture/capture.h"
#include "e2e/helpers.h"
#include "support/packet_builder.h"
#include "support/pcap_writer.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/wait.h"

namespace tavrel::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::BytesOf;
using testsupport::FrameBuilder;
using testsupport::PcapWriter;
using testsupport::Process;
using testsupport::Protocol;

const std::string kTavrel = TAVREL_BIN;
const std::string kReplay = TAVREL_REPLAY_BIN;

constexpr int64_t kSecond = 1000000000;
// Fragment payloads of at most this many bytes, as a 1500-byte Ethernet MTU would cut them.
constexpr size_t kFragmentPayload = 1480;

// One message of the call call_id from alice to bob, both at domain. first_line is the request
// or status line, cseq for example "1 INVITE".
std::string SIPMessage(const std::string& first_line, const std::string& call_id,
                       const std::string& domain, const std::string& cseq, bool to_tag,
                       const std::string& sdp = "") {
  std::string m = first_line + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-" + call_id +
                  "-" + cseq.substr(0, cseq.find(' ')) + "\r\nFrom: <sip:alice@" + domain +
                  ">;tag=a1\r\nTo: <sip:bob@" + domain + ">" + (to_tag ? ";tag=b1" : "") +
                  "\r\nCall-ID: " + call_id + "\r\nCSeq: " + cseq + "\r\n";
  if (!sdp.empty()) m += "Content-Type: application/sdp\r\n";
  return m + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// An audio offer of about 3 kB, as one listing many codecs and attributes: too long for one
// Ethernet frame.
std::string LargeOffer() {
  std::string s =
      "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
  for (int i = 0; i < 40; ++i) {
    s += "a=x-pad:" + std::string(64, static_cast<char>('a' + i % 26)) + "\r\n";
  }
  return s;
}

std::string LargeInvite(const std::string& call_id, const std::string& domain) {
  return SIPMessage("INVITE sip:bob@" + domain + " SIP/2.0", call_id, domain, "1 INVITE", false,
                    LargeOffer());
}

double InvitesFrom(const std::string& exposition, const std::string& domain) {
  return Sum(ParseExposition(exposition), "tavrel_sip_messages_total",
             {{"method", "INVITE"}, {"from_domain", domain}});
}

// The replay tool installs the same filter as the monitor: with the default filter, a custom
// one and an RTP range alike, the later fragments reach the reassembler and the INVITE counts.
TEST(FragmentedSIPTest, ReplayCountsAnInviteSplitIntoFragments) {
  const std::string invite = LargeInvite("frag-replay", "replay.test");
  const auto frags = FrameBuilder()
                         .From("10.0.0.1", 5060)
                         .To("10.0.0.2", 5060)
                         .IPID(4321)
                         .UDPFragments(BytesOf(invite), kFragmentPayload);
  ASSERT_EQ(frags.size(), 3u);
  PcapWriter w;
  for (size_t i = 0; i < frags.size(); ++i) w.Add(int64_t{1700000000} * kSecond + i, frags[i]);
  const std::string path = testsupport::TempPath("fragmented-invite.pcap");
  w.WriteFile(path);

  struct Case {
    std::string name;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases = {
      {"default filter", {}},
      {"custom filter", {"-bpf", "udp dst port 5060"}},
      {"with RTP range", {"-rtp-port-low", "10000", "-rtp-port-high", "20000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kReplay};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back(path);
    const auto r = Process::Run(argv, 60s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(InvitesFrom(r.out, "replay.test"), 1) << r.out;
    EXPECT_NE(r.err.find("\"packets\":3,"), std::string::npos) << r.err;
  }
}

// A descriptor closed with its owner.
struct FD {
  int fd;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// Counts, on a thread of its own, the captured IPv4 fragments whose identification is ip_id.
class FragmentCounter {
 public:
  FragmentCounter(std::unique_ptr<capture::Source> src, uint16_t ip_id)
      : src_(std::move(src)), reader_([this, ip_id] { Count(ip_id); }) {}
  // Closing ends the reader's wait, so the join that follows returns.
  ~FragmentCounter() { src_->Close(); }
  FragmentCounter(const FragmentCounter&) = delete;
  FragmentCounter& operator=(const FragmentCounter&) = delete;

  size_t Seen() const { return seen_.load(); }

 private:
  void Count(uint16_t ip_id) {
    capture::ForEachPacket(*src_, [this, ip_id](const packet::Packet& p) {
      const auto& ip = p.IPv4Layer();
      if (ip && ip->id == ip_id && ip->IsFragment()) seen_.fetch_add(1);
    });
  }

  std::unique_ptr<capture::Source> src_;
  std::atomic<size_t> seen_{0};
  std::jthread reader_;  // last: starts once the rest exists
};

// The monitor on lo with a custom filter for a port of the test's own: every fragment of a
// large INVITE passes its capture filter (a capture of the test's own with the same filter sees
// them on lo as fragments), and the reassembled INVITE is counted.
TEST(FragmentedSIPTest, LiveMonitorCountsAnInviteSentAsFragments) {
  const FD raw{::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)};
  if (raw.fd < 0) {
    GTEST_SKIP() << "no raw socket (needs root or CAP_NET_RAW): " << base::ErrnoText(errno);
  }

  const uint16_t sip_port = testsupport::FreePort(Protocol::kUDP);
  const uint16_t src_port = testsupport::FreePort(Protocol::kUDP);
  const uint16_t http_port = testsupport::FreePort();
  const std::string filter = "udp port " + std::to_string(sip_port);
  const std::string domain = "frag" + std::to_string(sip_port) + ".test";
  // Never 0, which the kernel would replace with an identification of its own.
  const auto ip_id = static_cast<uint16_t>((sip_port ^ ::getpid()) | 1);

  capture::Config watch_cfg;
  watch_cfg.interface = "lo";
  watch_cfg.bpf_filter = filter;
  watch_cfg.buffer_mb = 2;
  auto watch = capture::NewLive(watch_cfg);
  if (!watch && watch.error().Text().find("CAP_NET_RAW") != std::string::npos) {
    GTEST_SKIP() << "no capture rights on lo (needs CAP_NET_RAW)";
  }
  ASSERT_TRUE(watch) << watch.error().Text();
  const FragmentCounter counter(std::move(*watch), ip_id);

  Process p({kTavrel, "-iface", "lo", "-bpf", filter, "-listen",
             "127.0.0.1:" + std::to_string(http_port)});
  ASSERT_TRUE(p.WaitStdout([](const std::string& s) {
    return s.find("starting capture") != std::string::npos ||
           s.find("failed to start capture") != std::string::npos;
  })) << p.Out()
      << p.Err();
  ASSERT_EQ(p.Out().find("failed to start capture"), std::string::npos) << p.Out();

  const auto datagram = FrameBuilder()
                            .From("127.0.0.1", src_port)
                            .To("127.0.0.1", sip_port)
                            .IPID(ip_id)
                            .UDPDatagram(BytesOf(LargeInvite("frag-live", domain)));
  const auto frags = testsupport::FragmentIPv4(datagram, kFragmentPayload);
  ASSERT_EQ(frags.size(), 3u);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const auto& f : frags) {
    ASSERT_EQ(
        ::sendto(raw.fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(f.size()))
        << base::ErrnoText(errno);
  }

  EXPECT_TRUE(testsupport::WaitUntil([&] { return counter.Seen() >= frags.size(); }))
      << "fragments seen on lo: " << counter.Seen();
  std::string last;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    last = HTTPGet(http_port, "/metrics").value_or("");
    return InvitesFrom(last, domain) >= 1;
  })) << last;
  EXPECT_EQ(InvitesFrom(last, domain), 1);
  EXPECT_EQ(counter.Seen(), frags.size());

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A call that spans 2^31 s (2038-01-19 03:14:08 UTC): the times read from the file stay in
// order, so the setup time and the duration are those of the capture.
TEST(CaptureTimeTest, ReplayTimesACallAcross2038) {
  const std::string id = "y2038";
  const std::string domain = "y2038.test";
  const std::string uri = "sip:bob@" + domain + " SIP/2.0";
  const FrameBuilder out = FrameBuilder().From("10.0.0.1", 5060).To("10.0.0.2", 5060);
  const FrameBuilder back = FrameBuilder().From("10.0.0.2", 5060).To("10.0.0.1", 5060);
  constexpr int64_t kEdge = (int64_t{1} << 31) * kSecond;
  struct Message {
    int64_t at;
    const FrameBuilder& way;
    std::string text;
  };
  const std::vector<Message> call = {
      {kEdge - 3 * kSecond, out, SIPMessage("INVITE " + uri, id, domain, "1 INVITE", false)},
      {kEdge - 1 * kSecond, back, SIPMessage("SIP/2.0 200 OK", id, domain, "1 INVITE", true)},
      {kEdge - 1 * kSecond + 10000000, out, SIPMessage("ACK " + uri, id, domain, "1 ACK", true)},
      {kEdge + 5 * kSecond, out, SIPMessage("BYE " + uri, id, domain, "2 BYE", true)},
      {kEdge + 5 * kSecond + 10000000, back,
       SIPMessage("SIP/2.0 200 OK", id, domain, "2 BYE", true)},
  };
  PcapWriter w;
  for (const auto& m : call) w.Add(m.at, m.way.UDP(m.text));
  const std::string path = testsupport::TempPath("y2038.pcap");
  w.WriteFile(path);

  const auto r = Process::Run({kReplay, path}, 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto s = ParseExposition(r.out);
  EXPECT_EQ(Sum(s, "tavrel_sip_calls_total", {{"outcome", "answered"}}), 1) << r.out;
  EXPECT_EQ(Sum(s, "tavrel_sip_setup_time_seconds_count"), 1);
  EXPECT_DOUBLE_EQ(Sum(s, "tavrel_sip_setup_time_seconds_sum"), 2);
  EXPECT_EQ(Sum(s, "tavrel_sip_call_duration_seconds_count"), 1);
  // From the 200 OK to the BYE's 200 OK.
  EXPECT_NEAR(Sum(s, "tavrel_sip_call_duration_seconds_sum"), 6.01, 1e-9);
}

}  // namespace
}  // namespace tavrel::e2e
