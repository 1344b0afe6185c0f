// Media cases end to end: one generated call per case (gencalls -case), replayed by
// tavrel-replay, against figures worked out by hand and, where it measures the same thing,
// against tshark's RTP stream analysis of the same capture.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/helpers.h"
#include "gencalls/gencalls.h"
#include "support/process.h"

namespace tavrel::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::OnPath;
using testsupport::Process;

const std::string kReplay = TAVREL_REPLAY_BIN;

// The figures, worked out by hand for one call of 5 s (250 packets each way, 20 ms apart):
// loss = lost / expected from the lowest to the highest sequence number (RFC 3550 A.3); jitter
// J += (|D| - J) / 16 with D in timestamp units of 8000 Hz (RFC 3550 A.8), the final value; MOS
// from the G.107 E-model without delay for G.711 (Ie 0, Bpl 25): R = 93.2 - 95 P / (P + 25)
// with P the loss in percent, MOS = 1 + 0.035 R + 7e-6 R (R - 60) (100 - R).
struct Case {
  const char* name;
  gencalls::MediaCase media;
  double loss = 0;
  double jitter = 0;
  double mos = 4.409285824;  // R = 93.2
  double one_way = 0;
};

const std::vector<Case> kCases = {
    {"none", gencalls::MediaCase::kNone},
    // Packets 10, 30, ..., 230 of 250 lost toward the callee: 12 / 250; R = 77.7769...
    {"loss-to-callee", gencalls::MediaCase::kLossToCallee, 0.048, 0, 3.9421345684187323},
    // Every other packet 10 ms late toward the caller: |D| = 80 units each step, so J rises
    // toward 80 units: 80 (1 - (15/16)^249) / 8000 s.
    {"jitter-to-caller", gencalls::MediaCase::kJitterToCaller, 0, 0.009999998950825265},
    {"none-to-caller", gencalls::MediaCase::kNoneToCaller, 0, 0, 4.409285824, 1},
    // The same media, but the caller's re-INVITE put the call on hold: nothing toward it is due.
    {"hold", gencalls::MediaCase::kHold},
    // The first two swapped: nothing lost; |D| = 320 then 160 units, then steady decay:
    // J = (20 (15/16) + 10) (15/16)^247 / 8000 s.
    {"reordered-first", gencalls::MediaCase::kReorderedFirst, 0, 4.289958913158643e-10},
    {"dtmf-first", gencalls::MediaCase::kDTMFFirst},
    {"ssrc-change", gencalls::MediaCase::kSSRCChange},
};

// tshark's "Lost" column for the stream to dst_port ("-1 (-0.4%)" reads -1).
std::optional<int> TsharkLost(const std::string& out, int dst_port) {
  std::istringstream in(out);
  std::string line;
  const std::regex row(R"(\s(\d+)\s+0x[0-9A-Fa-f]+\s.*?\s(\d+)\s+(-?\d+) \()");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row) && std::stoi(m[1]) == dst_port) return std::stoi(m[3]);
  }
  return std::nullopt;
}

TEST(MediaCases, ReplayGivesTheFiguresWorkedOutByHand) {
  const std::string dir = TempDir();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gencalls::Options o;
    o.calls = 1;
    o.media = 5s;
    o.media_case = c.media;
    const std::string file = dir + "/" + c.name + ".pcap";
    ASSERT_TRUE(gencalls::WriteCalls(o, file).has_value());
    const auto r =
        Process::Run({kReplay, "-rtp-port-low", "16384", "-rtp-port-high", "49151", file}, 60s);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto s = ParseExposition(r.out);
    EXPECT_EQ(Sum(s, "tavrel_sip_calls_total", {{"outcome", "answered"}}), 1);
    EXPECT_EQ(Sum(s, "tavrel_rtp_packet_loss_ratio_count"), 1);
    EXPECT_NEAR(Sum(s, "tavrel_rtp_packet_loss_ratio_sum"), c.loss, 1e-12);
    EXPECT_NEAR(Sum(s, "tavrel_rtp_jitter_seconds_sum"), c.jitter, 1e-12);
    // The voice codec judges, whatever the call's first packets carried.
    EXPECT_EQ(Sum(s, "tavrel_rtp_mos_count", {{"codec", "PCMU"}}), 1);
    EXPECT_NEAR(Sum(s, "tavrel_rtp_mos_sum"), c.mos, 1e-9);
    EXPECT_EQ(Sum(s, "tavrel_rtp_one_way_audio_calls_total"), c.one_way);
  }
}

// tshark counts lost packets per stream from the first sequence number it saw; on the lossy
// stream it agrees with the replay's count, and on the reordered one it reads -1 where the
// replay, counting from the lowest number, sees nothing lost.
TEST(MediaCases, TsharkCountsTheSameLoss) {
  if (!OnPath("tshark")) GTEST_SKIP() << "tshark (Debian package tshark) not installed";
  const std::string dir = TempDir();
  for (const auto& [media, want_tshark] : {std::pair{gencalls::MediaCase::kLossToCallee, 12},
                                           std::pair{gencalls::MediaCase::kReorderedFirst, -1}}) {
    gencalls::Options o;
    o.calls = 1;
    o.media = 5s;
    o.media_case = media;
    const std::string file = dir + "/case.pcap";
    ASSERT_TRUE(gencalls::WriteCalls(o, file).has_value());
    const auto t = Process::Run(
        {"tshark", "-r", file, "-o", "rtp.heuristic_rtp:TRUE", "-q", "-z", "rtp,streams"}, 60s);
    ASSERT_EQ(t.status, 0) << t.err;
    const auto lost = TsharkLost(t.out, 32768);  // the stream toward the callee
    ASSERT_TRUE(lost.has_value()) << t.out;
    EXPECT_EQ(*lost, want_tshark) << t.out;
    const auto r =
        Process::Run({kReplay, "-rtp-port-low", "16384", "-rtp-port-high", "49151", file}, 60s);
    ASSERT_EQ(r.status, 0) << r.err;
    const double loss = Sum(ParseExposition(r.out), "tavrel_rtp_packet_loss_ratio_sum");
    EXPECT_NEAR(loss * 250, std::max(want_tshark, 0), 1e-9);
  }
}

// Many calls, a third of the streams losing 5 % at random: the loss observed per call is that of
// its worse direction, which tshark's per-stream counts give independently (lost over lost plus
// received, the larger of the call's two streams).
TEST(MediaCases, WorseDirectionLossAgreesWithTsharkOverManyCalls) {
  if (!OnPath("tshark")) GTEST_SKIP() << "tshark (Debian package tshark) not installed";
  const std::string dir = TempDir();
  gencalls::Options o;
  o.calls = 100;
  o.media = 4s;
  o.lossy_share = 0.3;
  o.seed = 11;
  const std::string file = dir + "/calls.pcap";
  ASSERT_TRUE(gencalls::WriteCalls(o, file).has_value());
  const auto t = Process::Run(
      {"tshark", "-r", file, "-o", "rtp.heuristic_rtp:TRUE", "-q", "-z", "rtp,streams"}, 120s);
  ASSERT_EQ(t.status, 0) << t.err;
  // Stream rows: source, port, destination, port, SSRC, payload, packets, lost.
  const std::regex row(
      R"((\d+\.\d+\.\d+\.\d+)\s+\d+\s+(\d+\.\d+\.\d+\.\d+)\s+\d+\s+0x[0-9A-Fa-f]+\s+\S+\s+(\d+)\s+(-?\d+) \()");
  std::map<std::pair<std::string, std::string>, double> worst;
  std::istringstream in(t.out);
  std::string line;
  int streams = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    ++streams;
    const double packets = std::stod(m[3]), lost = std::max(0.0, std::stod(m[4]));
    std::string a = m[1].str(), b = m[2].str();
    if (b < a) std::swap(a, b);
    double& call = worst[{a, b}];
    call = std::max(call, lost / (packets + lost));
  }
  ASSERT_EQ(streams, 2 * o.calls) << t.out;
  double want = 0;
  for (const auto& [call, loss] : worst) want += loss;
  ASSERT_GT(want, 0);

  const auto r =
      Process::Run({kReplay, "-rtp-port-low", "16384", "-rtp-port-high", "49151", file}, 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto s = ParseExposition(r.out);
  EXPECT_EQ(Sum(s, "tavrel_rtp_packet_loss_ratio_count"), o.calls);
  EXPECT_NEAR(Sum(s, "tavrel_rtp_packet_loss_ratio_sum"), want, 1e-9);
}

}  // namespace
}  // namespace tavrel::e2e
