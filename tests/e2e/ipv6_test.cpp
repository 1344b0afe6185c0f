// Whole-program tests of IPv6 (-ipv6): the public IPv6 capture against tshark and against the
// same call on IPv4, generated calls over IPv6 against the same calls over IPv4, fragmented
// IPv6 INVITEs, and live SIPp calls with RTP over ::1 (root; skips without).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/ip_text.h"
#include "capture/capture.h"
#include "e2e/helpers.h"
#include "gencalls/gencalls.h"
#include "support/packet_builder.h"
#include "support/pcap_writer.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/sipp.h"
#include "support/wait.h"

namespace tavrel::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::OnPath;
using testsupport::Process;
using testsupport::Protocol;

const std::string kTavrel = TAVREL_BIN;
const std::string kReplay = TAVREL_REPLAY_BIN;
const std::string kScenarios = SIPP_SCENARIO_DIR;
// The captures lie beside the source tree, not in it, so the tests that need them check Exists
// first and skip.
const std::string kCaptures = std::string(TAVREL_SOURCE_DIR) + "/../shared/captures";
const std::string kPublicIPv6 = kCaptures + "/sip_ipv6_udp.pcap";

// Its packets lie years apart (a broken capture clock): TTLs long enough that no call is
// evicted between them.
const std::vector<std::string> kNoEviction = {"-dialog-ttl", "1000000h", "-dialog-early-ttl",
                                              "1000000h"};

// Puts flags before the capture file and returns standard output. A failed run is recorded with
// EXPECT, which does not stop the caller: it goes on with whatever was printed, and where a zero
// count is expected this check may be the only one to fail.
std::string Replay(std::vector<std::string> flags, const std::string& file) {
  std::vector<std::string> argv = {kReplay};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(file);
  const auto r = Process::Run(argv, 120s);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The exposition without the build information line (it names the build).
std::string WithoutBuildInfo(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test;
    // comment lines that mention the metric stay.
    if (line.rfind("tavrel_build_info{", 0) != 0) out += line + "\n";
  }
  return out;
}

// Every line of text with each address label value replaced as map says, sorted.
std::vector<std::string> Relabelled(const std::string& text,
                                    const std::map<std::string, std::string>& map) {
  std::vector<std::string> lines;
  std::istringstream in(WithoutBuildInfo(text));
  std::string line;
  const std::regex label("(src_ip|dst_ip|from_domain|to_domain)=\"([^\"]*)\"");
  while (std::getline(in, line)) {
    std::string out;
    auto begin = std::sregex_iterator(line.begin(), line.end(), label);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      out += line.substr(last, static_cast<size_t>(m.position()) - last);
      // A value that the map does not hold is kept, so with an empty map the function only drops
      // the build line and sorts.
      const auto found = map.find(m[2].str());
      out += m[1].str() + "=\"" + (found == map.end() ? m[2].str() : found->second) + "\"";
      last = static_cast<size_t>(m.position() + m.length());
    }
    lines.push_back(out + line.substr(last));
  }
  // Changed address text can change the order of otherwise equal series, so both sides of a
  // comparison are sorted.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string V6Text(const base::IPv6Bytes& a) {
  base::IPTextBuffer buf;
  // The text is copied into a string while buf is still alive, so the result does not depend on
  // the local buffer.
  return std::string(base::FormatIPv6(a, buf));
}

TEST(IPv6Replay, PublicCaptureIsIgnoredWithoutTheSwitchAndMatchesTsharkWithIt) {
  if (!Exists(kPublicIPv6)) GTEST_SKIP() << "public captures not found: " << kCaptures;
  const auto off = ParseExposition(Replay({}, kPublicIPv6));
  // Sum gives 0 for a missing metric as well as for one that reads 0, so these checks hold either
  // way.
  EXPECT_EQ(Sum(off, "tavrel_sip_messages_total"), 0);
  EXPECT_EQ(Sum(off, "tavrel_sip_responses_total"), 0);

  auto flags = kNoEviction;
  flags.push_back("-ipv6");
  const auto on = ParseExposition(Replay(flags, kPublicIPv6));
  EXPECT_EQ(Sum(on, "tavrel_sip_calls_total", {{"outcome", "answered"}}), 1);
  EXPECT_EQ(Sum(on, "tavrel_sip_active_calls"), 0);
  // Canonical text of the addresses of the packets and of the bare URI hosts.
  EXPECT_EQ(Sum(on, "tavrel_sip_messages_total",
                {{"src_ip", "fe80::21a:a0ff:fe07:32e0"},
                 {"dst_ip", "fec0::216:d3ff:fe0d:22c"},
                 {"from_domain", "fe80::21a:a0ff:fe07:32e0"},
                 {"to_domain", "fec0::216:d3ff:fe0d:22c"}}),
            3);

  // The checks above have already run by now; without tshark only the comparison below is left
  // out.
  if (!OnPath("tshark")) GTEST_SKIP() << "tshark (Debian package tshark) not installed";
  // One tab-separated line comes out per SIP packet, with the fields in the order of the -e
  // options. A request leaves the status code empty and a response leaves the method empty, which
  // is how the loop below tells them apart.
  const auto t = Process::Run({"tshark", "-r", kPublicIPv6, "-Y", "sip", "-T", "fields", "-e",
                               "sip.Method", "-e", "sip.Status-Code", "-e", "sip.CSeq.method"},
                              60s);
  ASSERT_EQ(t.status, 0) << t.err;
  std::map<std::string, double> requests, responses;  // method; class and CSeq method
  std::istringstream in(t.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string method, code, cseq;
    std::getline(f, method, '\t');
    std::getline(f, code, '\t');
    std::getline(f, cseq, '\t');
    if (!method.empty()) ++requests[method];
    // A 200 to an INVITE is counted under "2xx INVITE"; the check below splits the key again at
    // its first space into the class and cseq_method labels.
    if (!code.empty()) ++responses[code.substr(0, 1) + "xx " + cseq];
  }
  // The exact size matters: with an empty map the loop after it would check nothing and pass.
  ASSERT_EQ(requests.size(), 3u) << t.out;  // INVITE, ACK, BYE
  for (const auto& [method, n] : requests) {
    EXPECT_EQ(Sum(on, "tavrel_sip_messages_total", {{"method", method}}), n) << method;
  }
  ASSERT_EQ(responses.size(), 3u) << t.out;  // 1xx INVITE, 2xx INVITE, 2xx BYE
  for (const auto& [key, n] : responses) {
    const auto sp = key.find(' ');
    EXPECT_EQ(Sum(on, "tavrel_sip_responses_total",
                  {{"class", key.substr(0, sp)}, {"cseq_method", key.substr(sp + 1)}}),
              n)
        << key;
  }
}

// The public capture's packets rewritten onto IPv4 (same payloads and times) count exactly as
// the IPv6 originals, apart from the packet addresses.
TEST(IPv6Replay, PublicCaptureCountsLikeTheSameCallOnIPv4) {
  if (!Exists(kPublicIPv6)) GTEST_SKIP() << "public captures not found: " << kCaptures;
  auto src = capture::NewFile(kPublicIPv6);
  ASSERT_TRUE(src) << src.error().Text();
  std::map<std::string, std::string> v4_to_v6;
  std::map<std::string, std::string> v6_to_v4;
  testsupport::PcapWriter w;
  capture::ForEachPacket(**src, [&](const packet::Packet& p) {
    const auto& ip = p.IPv6Layer();
    // A failed ASSERT leaves only this lambda, so the packet is not written; the count of 6 after
    // the loop then stops the test itself. Protocol 17 is UDP.
    ASSERT_TRUE(ip && ip->protocol == 17);
    const auto udp = packet::DecodeUDP(ip->payload);
    ASSERT_TRUE(udp);
    std::string addr[2];
    for (int i = 0; i < 2; ++i) {
      const std::string v6 = V6Text(i == 0 ? ip->src : ip->dst);
      auto [it, made] = v6_to_v4.try_emplace(v6, "10.0.0." + std::to_string(v6_to_v4.size() + 1));
      v4_to_v6[it->second] = v6;
      addr[i] = it->second;
    }
    w.Add(p.Meta().timestamp_ns, testsupport::FrameBuilder()
                                     .From(addr[0], udp->src_port)
                                     .To(addr[1], udp->dst_port)
                                     .UDP(udp->payload));
  });
  ASSERT_EQ(w.Count(), 6u);
  const std::string twin = testsupport::TempPath("sip_ipv4_twin.pcap");
  w.WriteFile(twin);

  // With packets this far apart the default TTLs can evict a call between them, so the two address
  // families are compared both with that path and without it.
  for (const bool evict : {false, true}) {
    SCOPED_TRACE(evict ? "default TTLs" : "no eviction");
    auto flags = evict ? std::vector<std::string>{} : kNoEviction;
    flags.push_back("-ipv6");
    const std::string v6 = Replay(flags, kPublicIPv6);
    const std::string v4 = Replay(flags, twin);
    // Guards the comparison: two runs that both counted nothing would also be equal.
    EXPECT_GT(Sum(ParseExposition(v6), "tavrel_sip_messages_total"), 0);
    // Only the packet addresses need mapping. The payloads were copied unchanged, so hosts taken
    // from the SIP URIs are already IPv6 text in both runs and pass through the map as they are.
    EXPECT_EQ(Relabelled(v4, v4_to_v6), Relabelled(v6, {}));
  }
}

// Generated calls over IPv6 give the figures of the same calls over IPv4, address labels aside.
TEST(IPv6Replay, GeneratedCallsOverIPv6MatchTheIPv4Run) {
  gencalls::Options o;
  o.calls = 40;
  o.media = 3s;
  o.silent_share = 0.2;
  o.lossy_share = 0.3;
  o.media_case = gencalls::MediaCase::kNone;
  const std::string v4_file = testsupport::TempPath("calls4.pcap");
  const std::string v6_file = testsupport::TempPath("calls6.pcap");
  ASSERT_TRUE(gencalls::WriteCalls(o, v4_file));
  // Nothing but this switch changes between the two writes, so both files are generated from the
  // same settings.
  o.ipv6 = true;
  ASSERT_TRUE(gencalls::WriteCalls(o, v6_file));

  std::map<std::string, std::string> map;
  for (uint32_t i = 1; i <= static_cast<uint32_t>(o.calls); ++i) {
    for (const uint32_t side : {0x0A010000u, 0x0A020000u}) {
      base::IPTextBuffer buf;
      map[std::string(base::FormatIPv4(side | i, buf))] = V6Text(gencalls::IPv6Of(side | i));
    }
  }
  const std::vector<std::string> range = {"-rtp-port-low", "16384", "-rtp-port-high", "65535"};
  auto flags6 = range;
  flags6.push_back("-ipv6");
  const std::string v4 = Replay(range, v4_file);
  const std::string v6 = Replay(flags6, v6_file);
  // Without the switch the IPv6 calls are not seen at all.
  EXPECT_EQ(Sum(ParseExposition(Replay(range, v6_file)), "tavrel_sip_messages_total"), 0);
  const auto s6 = ParseExposition(v6);
  // The absolute counts here keep the final comparison from passing on two equally empty outputs.
  EXPECT_EQ(Sum(s6, "tavrel_sip_calls_total", {{"outcome", "answered"}}), o.calls);
  EXPECT_GT(Sum(s6, "tavrel_rtp_packets_total"), 0);
  EXPECT_EQ(Relabelled(v4, map), Relabelled(v6, {}));
}

// INVITEs too long for one frame, cut into IPv6 fragments, each call's fragments in reverse
// order and interleaved with the next call's: every INVITE counts once.
TEST(IPv6Replay, FragmentedInvitesCountOnce) {
  const auto caller = testsupport::IPv6Addr("2001:db8::1");
  const auto callee = testsupport::IPv6Addr("2001:db8::2");
  std::string sdp =
      "v=0\r\no=a 1 1 IN IP6 2001:db8::1\r\ns=-\r\nc=IN IP6 2001:db8::1\r\nt=0 0\r\n"
      "m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
  // Each line is 8 + 64 + 2 = 74 bytes, so the padding adds 2960 bytes and the INVITE comes to
  // about 3.3 kB, which needs three fragments at a size of 1232.
  for (int i = 0; i < 40; ++i) sdp += "a=x-pad:" + std::string(64, 'p') + "\r\n";
  constexpr int kCalls = 4;
  testsupport::PcapWriter w;
  // Timestamps are in nanoseconds; the product needs 64 bits, hence the int64_t on the first
  // factor.
  int64_t t = int64_t{1700000000} * 1000000000;
  std::vector<std::vector<testsupport::Frame>> trains;
  for (int c = 0; c < kCalls; ++c) {
    const std::string invite =
        "INVITE sip:bob@[2001:db8::2] SIP/2.0\r\nVia: SIP/2.0/UDP "
        "[2001:db8::1]:5060;branch=z9hG4bK" +
        std::to_string(c) +
        "\r\nFrom: <sip:alice@frag6.example.com>;tag=a\r\nTo: <sip:bob@frag6.example.com>\r\n"
        "Call-ID: frag6-" +
        std::to_string(c) +
        "\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: " +
        std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    const auto udp =
        testsupport::UDPSegment6(caller, callee, 5060, 5060, testsupport::BytesOf(invite));
    // The calls share addresses and ports, so the third argument, different for each call, is what
    // keeps their interleaved fragments apart.
    trains.push_back(testsupport::FragmentIPv6(testsupport::Fields6(caller, callee, 17, {{0, {}}}),
                                               udp, 0x10000 + static_cast<uint32_t>(c), 1232));
    // The loops below index fragments 0 to 2 directly.
    ASSERT_EQ(trains.back().size(), 3u);
  }
  // Written as call:fragment, the order begins 0:2, 0:1, 1:2, 0:0, 1:2, 1:1, 2:2, 1:0. The last
  // fragment of calls 1 to 3 is therefore written twice, once early and once in its own turn, and
  // the repeat must not yield a second INVITE. Fragment 0, which carries the UDP header, comes
  // last in each train.
  for (int c = 0; c < kCalls; ++c) {
    for (int k = 2; k >= 0; --k) {
      w.Add(t += 1000, testsupport::FrameBuilder().Wrap(trains[c][k], 0x86DD));
      if (c + 1 < kCalls && k == 1) {
        w.Add(t += 1000, testsupport::FrameBuilder().Wrap(trains[c + 1][2], 0x86DD));
      }
    }
  }
  const std::string file = testsupport::TempPath("fragmented6.pcap");
  w.WriteFile(file);
  const auto s = ParseExposition(Replay({"-ipv6"}, file));
  // The From host is frag6.example.com, while the label is expected to read example.com.
  EXPECT_EQ(Sum(s, "tavrel_sip_messages_total",
                {{"method", "INVITE"}, {"from_domain", "example.com"}, {"src_ip", "2001:db8::1"}}),
            kCalls);
  // The SDP runs through the later fragments, so this count depends on the message having been put
  // together again.
  EXPECT_EQ(Sum(s, "tavrel_sip_sdp_messages_total"), kCalls);
  EXPECT_EQ(Sum(ParseExposition(Replay({}, file)), "tavrel_sip_messages_total"), 0);
}

// SIPp on ::1 with the arguments of SippCommand.
std::vector<std::string> SippOnIPv6(const std::string& scenario, uint16_t port, uint16_t media,
                                    int calls, const std::string& remote = "") {
  auto a = testsupport::SippCommand(scenario, port, media, calls, remote);
  // Comparing i + 1 with the size leaves room for the value after "-i" and does not wrap around
  // for an empty list.
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "-i") a[i + 1] = "::1";
  }
  return a;
}

TEST(IPv6Live, SIPpCallsWithRTPOverLoopbackAreCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to capture on lo";
  if (!OnPath("sipp")) GTEST_SKIP() << "sipp (Debian package sip-tester) not installed";
  if (!Exists(testsupport::kSippG711)) GTEST_SKIP() << "SIPp's G.711 capture missing";
  const std::string dir = TempDir();
  constexpr int kCalls = 2;
  const uint16_t uas = testsupport::FreePort(Protocol::kUDP);
  const uint16_t uac = testsupport::FreePort(Protocol::kUDP);
  const uint16_t media = testsupport::FreePort(Protocol::kUDP);
  const uint16_t http = testsupport::FreePort(Protocol::kTCP);
  ASSERT_GT(media, 0);
  const auto logs = [&](const std::string& name) {
    return testsupport::ProcessOptions{.stdout_path = dir + "/" + name + ".out",
                                       .stderr_path = dir + "/" + name + ".err"};
  };
  // Both ends of the RTP range are media, the port given to the answering SIPp, so the RTP figures
  // below concern the stream sent to it.
  Process tavrel({kTavrel, "-ipv6", "-iface", "lo", "-bpf", "udp port " + std::to_string(uas),
                  "-rtp-port-low", std::to_string(media), "-rtp-port-high", std::to_string(media),
                  "-listen", "127.0.0.1:" + std::to_string(http), "-node-id", "e2e6"},
                 logs("tavrel"));
  // Capture must be running before SIPp starts, or the first INVITE could go by unseen; the ready
  // page also shows that HTTP answers before /metrics is polled.
  ASSERT_TRUE(tavrel.WaitForStdout("starting capture", 20s)) << tavrel.Out() << tavrel.Err();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return HTTPGet(http, "/-/ready").has_value(); }, 20s));

  const auto scenario = [&](const std::string& name) {
    return testsupport::SippScenario(kScenarios, dir, name);
  };
  Process answer(SippOnIPv6(scenario("uas_answer.xml"), uas, media, kCalls), logs("uas"));
  // The answering side has to hold its port first, otherwise the caller's first INVITE would find
  // no listener.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return testsupport::PortInUse6(Protocol::kUDP, uas); }, 20s));
  // The caller gets a media port of its own rather than media.
  Process call(SippOnIPv6(scenario("uac_answer.xml"), uac, testsupport::FreePort(Protocol::kUDP),
                          kCalls, "[::1]:" + std::to_string(uas)),
               logs("uac"));
  for (auto* p : {&call, &answer}) {
    const auto st = p->Wait(90s);
    ASSERT_TRUE(st.has_value()) << "SIPp did not finish";
    ASSERT_EQ(*st, 0) << "SIPp failed: " << p->Err() << "\nsee " << dir;
  }

  std::vector<Sample> s;
  // Each poll overwrites s, so the checks after the shutdown use the scrape that met the
  // condition. A failed GET just means another try.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const auto body = HTTPGet(http, "/metrics");
        if (!body) return false;
        s = ParseExposition(*body);
        return Sum(s, "tavrel_sip_calls_total") == kCalls && Sum(s, "tavrel_sip_active_calls") == 0;
      },
      20s))
      << "calls " << Sum(s, "tavrel_sip_calls_total");
  // The metrics are already in s, as the page is gone once the process exits; the exit status of 0
  // checks that SIGTERM ends it in an orderly way.
  tavrel.Signal(SIGTERM);
  ASSERT_EQ(tavrel.Wait(30s), 0) << tavrel.Err();

  EXPECT_EQ(Sum(s, "tavrel_sip_calls_total",
                {{"outcome", "answered"}, {"src_ip", "::1"}, {"dst_ip", "::1"}}),
            kCalls);
  // SIPp plays 236 RTP packets per call (as in the IPv4 test), all to [::1]:media.
  EXPECT_EQ(Sum(s, "tavrel_rtp_packets_total", {{"codec", "PCMA"}, {"dst_ip", "::1"}}),
            236 * kCalls);
  EXPECT_EQ(Sum(s, "tavrel_rtp_mos_count", {{"codec", "PCMA"}}), kCalls);
  EXPECT_EQ(Sum(s, "tavrel_rtp_no_media_calls_total"), 0);
}

}  // namespace
}  // namespace tavrel::e2e
