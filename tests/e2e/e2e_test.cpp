// Whole-program tests: tavrel-replay over a real capture, and tavrel live on the loopback
// interface with SIPp as both peers, the same traffic captured to a file and replayed.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/capture.h"
#include "e2e/helpers.h"
#include "support/pcap_writer.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/sipp.h"
#include "support/wait.h"

namespace tavrel::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::OnPath;
using testsupport::Process;
using testsupport::Protocol;
using testsupport::SippCommand;
using testsupport::WaitUntil;

const std::string kReplay = TAVREL_REPLAY_BIN;
const std::string kTavrel = TAVREL_BIN;
const std::string kScenarios = SIPP_SCENARIO_DIR;
const std::string kCaptures = std::string(TAVREL_SOURCE_DIR) + "/../shared/captures";
const std::string kG711 = testsupport::kSippG711;

// ---- Replay of a real capture --------------------------------------------------------------

TEST(Replay, RealCaptureCountsMatchAnIndependentDissector) {
  const std::string file = kCaptures + "/rtp_rtcp_sip_ipv4_udp.pcap";
  if (!Exists(file)) GTEST_SKIP() << "capture not present: " << file;

  // The answered call's media runs on 8000 and 40376.
  const auto r =
      Process::Run({kReplay, "-rtp-port-low", "8000", "-rtp-port-high", "40400", file}, 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto s = ParseExposition(r.out);

  EXPECT_EQ(Sum(s, "tavrel_sip_messages_total"), 6);
  EXPECT_EQ(Sum(s, "tavrel_sip_messages_total", {{"method", "INVITE"}}), 2);
  EXPECT_EQ(Sum(s, "tavrel_sip_messages_total", {{"method", "ACK"}}), 1);
  EXPECT_EQ(Sum(s, "tavrel_sip_messages_total", {{"method", "REGISTER"}}), 3);
  EXPECT_EQ(Sum(s, "tavrel_sip_responses_total"), 8);
  EXPECT_EQ(Sum(s, "tavrel_sip_responses_total", {{"class", "1xx"}}), 4);
  EXPECT_EQ(Sum(s, "tavrel_sip_responses_total", {{"class", "2xx"}}), 4);
  // Two offers and the answer of the answered call (which names its codec "pcma").
  EXPECT_EQ(Sum(s, "tavrel_sip_sdp_messages_total", {{"role", "offer"}, {"codec", "PCMA"}}), 2);
  EXPECT_EQ(Sum(s, "tavrel_sip_sdp_messages_total", {{"role", "answer"}}), 1);

  // Both directions of the answered call: 891 packets to .204:8000, 548 to .196:40376.
  EXPECT_EQ(Sum(s, "tavrel_rtp_packets_total"), 891 + 548);
  EXPECT_EQ(Sum(s, "tavrel_rtp_packets_total", {{"codec", "pcma"}}), 891);  // to .204:8000
  EXPECT_EQ(Sum(s, "tavrel_rtp_packets_total", {{"codec", "PCMA"}}), 548);  // to .196:40376
  // Neither call ends in the capture: both are still active at its end.
  EXPECT_EQ(Sum(s, "tavrel_sip_active_calls"), 2);

  // Ending the open calls at the end observes the answered call's quality once.
  const auto ended = Process::Run(
      {kReplay, "-rtp-port-low", "8000", "-rtp-port-high", "40400", "-evict-at-end", file}, 60s);
  ASSERT_EQ(ended.status, 0) << ended.err;
  const auto e = ParseExposition(ended.out);
  EXPECT_EQ(Sum(e, "tavrel_sip_active_calls"), 0);
  EXPECT_EQ(Sum(e, "tavrel_rtp_jitter_seconds_count"), 1);
  EXPECT_EQ(Sum(e, "tavrel_rtp_mos_count", {{"codec", "PCMA"}}), 1);
  EXPECT_EQ(Sum(e, "tavrel_sip_calls_total"), 0);  // evicted calls have no outcome

  if (!OnPath("promtool")) GTEST_SKIP() << "promtool not installed: exposition not checked";
  const std::string dir = TempDir();
  WriteFile(dir + "/metrics.prom", ended.out);
  const auto check =
      Process::Run({"promtool", "check", "metrics"}, 60s, {.stdin_path = dir + "/metrics.prom"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST(Replay, SameFileGivesTheSameExposition) {
  const std::string file = kCaptures + "/rtp_rtcp_sip_ipv4_udp.pcap";
  if (!Exists(file)) GTEST_SKIP() << "capture not present: " << file;
  const std::vector<std::string> args{kReplay, "-rtp-port-low", "8000", "-rtp-port-high",
                                      "40400", "-evict-at-end", file};
  const auto a = Process::Run(args, 60s);
  const auto b = Process::Run(args, 60s);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_THAT(a.err, ::testing::HasSubstr("\"msg\":\"replay finished\""));
  // The packets that pass the SIP and RTP-range filter.
  EXPECT_THAT(a.err, ::testing::HasSubstr("\"packets\":2937"));
}

TEST(Replay, SIPOverTCPIsTimedAndCountedLikeUDP) {
  const std::string file = kCaptures + "/sip_ipv4_tcp.pcap";
  if (!Exists(file)) GTEST_SKIP() << "capture not present: " << file;
  const std::vector<std::string> args{kReplay,         "-bpf",          "tcp port 5060",
                                      "-rtp-port-low", "6000",          "-rtp-port-high",
                                      "6050",          "-evict-at-end", file};
  const auto a = Process::Run(args, 60s);
  ASSERT_EQ(a.status, 0) << a.err;
  const auto s = ParseExposition(a.out);
  EXPECT_EQ(Sum(s, "tavrel_sip_messages_total", {{"transport", "tcp"}}), 3);  // INVITE ACK BYE
  EXPECT_EQ(Sum(s, "tavrel_sip_responses_total", {{"class", "1xx"}}), 2);
  EXPECT_EQ(Sum(s, "tavrel_sip_responses_total", {{"class", "2xx"}}), 2);
  EXPECT_EQ(Sum(s, "tavrel_sip_calls_total", {{"outcome", "answered"}, {"src_ip", ""}}), 1);
  // Each message takes the capture time of its own segment: the timings are those of the
  // capture (180 after 59 ms, 200 after 4.34 s, BYE's 200 2.18 s later), not of the replay.
  EXPECT_NEAR(Sum(s, "tavrel_sip_post_dial_delay_seconds_sum"), 0.059027, 1e-6);
  EXPECT_NEAR(Sum(s, "tavrel_sip_setup_time_seconds_sum"), 4.34354, 1e-6);
  EXPECT_NEAR(Sum(s, "tavrel_sip_call_duration_seconds_sum"), 2.182723, 1e-6);
  EXPECT_GT(Sum(s, "tavrel_rtp_packets_total"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Process::Run(args, 60s).out, a.out) << "run " << i;
}

// The fax capture: two legs of one call, each re-INVITEd to T.38 (refused with 488, then
// accepted on a second re-INVITE) and ended by BYE. Read off the capture: the 200 OK to the
// INVITE at 1228468965.488757 and .492834, the 200 to the BYE at 1228469042.442455 and .444514.
TEST(Replay, RefusedReInviteDoesNotEndTheFaxCall) {
  const std::string file = kCaptures + "/FAX-Call-t38-CA-TDM-SIP-FB-1.pcap";
  if (!Exists(file)) GTEST_SKIP() << "capture not present: " << file;
  const auto r = Process::Run({kReplay, file}, 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto s = ParseExposition(r.out);
  EXPECT_EQ(Sum(s, "tavrel_sip_calls_total", {{"outcome", "answered"}}), 2);
  EXPECT_EQ(Sum(s, "tavrel_sip_calls_total"), 2);
  EXPECT_EQ(Sum(s, "tavrel_sip_call_failures_total"), 0);
  // The 488s: one per leg, and the copies of one leg seen twice between 10.35.40.200 and .25.
  EXPECT_EQ(Sum(s, "tavrel_sip_responses_total", {{"class", "4xx"}}), 4);
  EXPECT_NEAR(Sum(s, "tavrel_sip_call_duration_seconds_sum", {{"src_ip", "138.132.169.101"}}),
              76.953698, 1e-6);
  EXPECT_NEAR(Sum(s, "tavrel_sip_call_duration_seconds_sum", {{"src_ip", "10.35.60.72"}}),
              76.951680, 1e-6);
}

TEST(Replay, UnreadableOrForeignFileFailsClearly) {
  const std::string dir = TempDir();
  WriteFile(dir + "/notes.txt", "this is not a capture file\n");
  const auto foreign = Process::Run({kReplay, dir + "/notes.txt"}, 30s);
  EXPECT_EQ(foreign.status, 1);
  EXPECT_THAT(foreign.err, ::testing::HasSubstr("open file"));
  EXPECT_TRUE(foreign.out.empty());

  const auto missing = Process::Run({kReplay, dir + "/absent.pcap"}, 30s);
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, ::testing::HasSubstr("absent.pcap"));

  const auto none = Process::Run({kReplay}, 30s);
  EXPECT_EQ(none.status, 2);
}

// ---- Live with SIPp ------------------------------------------------------------------------

// Captures the loopback interface to a pcap file on a thread of its own while a test runs.
class FileCapture {
 public:
  explicit FileCapture(const std::string& filter) {
    capture::Config cfg;
    cfg.interface = "lo";
    cfg.bpf_filter = filter;
    auto src = capture::NewLive(cfg);
    if (!src) {
      error_ = src.error().Text();
      return;
    }
    src_ = std::move(*src);
    writer_ = std::make_unique<testsupport::PcapWriter>(src_->LinkType(), true);
    thread_ = std::thread([this] {
      capture::ForEachPacket(*src_, [this](const packet::Packet& p) {
        writer_->Add(p.Meta().timestamp_ns, p.data());
      });
    });
  }
  ~FileCapture() { Stop(); }
  const std::string& Error() const { return error_; }
  void Stop() {
    if (src_) src_->Close();
    if (thread_.joinable()) thread_.join();
  }
  size_t Packets() const { return writer_ ? writer_->Count() : 0; }
  void Write(const std::string& path) { writer_->WriteFile(path); }

 private:
  std::string error_;
  std::unique_ptr<capture::Source> src_;
  std::unique_ptr<testsupport::PcapWriter> writer_;
  std::thread thread_;
};

// A scenario of tests/e2e/sipp, copied into dir.
std::string Scenario(const std::string& dir, const std::string& name) {
  return testsupport::SippScenario(kScenarios, dir, name);
}

TEST(Live, SIPpCallsOnLoopbackAreCountedAndReplayAgrees) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to capture on lo";
  if (!OnPath("sipp")) GTEST_SKIP() << "sipp (Debian package sip-tester) not installed";
  if (!Exists(kG711)) GTEST_SKIP() << "SIPp's G.711 capture missing: " << kG711;

  const std::string dir = TempDir();
  constexpr int kAnswered = 2;
  const uint16_t uas_answer = FreePort(Protocol::kUDP), uas_cancel = FreePort(Protocol::kUDP),
                 uas_busy = FreePort(Protocol::kUDP), uac_answer = FreePort(Protocol::kUDP),
                 uac_cancel = FreePort(Protocol::kUDP), uac_busy = FreePort(Protocol::kUDP);
  const uint16_t media = FreePort(Protocol::kUDP);  // the answering side's RTP port
  const uint16_t http = FreePort(Protocol::kTCP);
  ASSERT_GT(media, 0);
  // Only SIP on the answering sides' ports; RTP through the port range.
  const std::string bpf = "udp port " + std::to_string(uas_answer) + " or udp port " +
                          std::to_string(uas_cancel) + " or udp port " + std::to_string(uas_busy);
  const std::string low = std::to_string(media), high = std::to_string(media);
  // Every program's output also goes to files in dir, to read after a failure.
  const auto logs = [&](const std::string& name) {
    return testsupport::ProcessOptions{.stdout_path = dir + "/" + name + ".out",
                                       .stderr_path = dir + "/" + name + ".err"};
  };

  FileCapture recording("(" + bpf + ") or (udp portrange " + low + "-" + high + ")");
  ASSERT_TRUE(recording.Error().empty()) << recording.Error();

  Process tavrel({kTavrel, "-iface", "lo", "-bpf", bpf, "-rtp-port-low", low, "-rtp-port-high",
                  high, "-listen", "127.0.0.1:" + std::to_string(http), "-node-id", "e2e"},
                 logs("tavrel"));
  ASSERT_TRUE(tavrel.WaitForStdout("starting capture", 20s)) << tavrel.Out() << tavrel.Err();
  ASSERT_TRUE(WaitUntil([&] { return HTTPGet(http, "/-/ready").has_value(); }, 20s));

  // SIPp binds a few ports from its media port on; only the answering side's first one is in
  // the captured range.
  Process uas_a(SippCommand(Scenario(dir, "uas_answer.xml"), uas_answer, media, kAnswered),
                logs("uasA"));
  Process uas_c(
      SippCommand(Scenario(dir, "uas_cancel.xml"), uas_cancel, FreePort(Protocol::kUDP), 1),
      logs("uasC"));
  Process uas_b(SippCommand(Scenario(dir, "uas_busy.xml"), uas_busy, FreePort(Protocol::kUDP), 1),
                logs("uasB"));
  // Callers start once the answering sides listen.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return testsupport::PortInUse(Protocol::kUDP, uas_answer) &&
               testsupport::PortInUse(Protocol::kUDP, uas_cancel) &&
               testsupport::PortInUse(Protocol::kUDP, uas_busy);
      },
      20s));
  Process uac_a(SippCommand(Scenario(dir, "uac_answer.xml"), uac_answer, FreePort(Protocol::kUDP),
                            kAnswered, "127.0.0.1:" + std::to_string(uas_answer)),
                logs("uacA"));
  Process uac_c(SippCommand(Scenario(dir, "uac_cancel.xml"), uac_cancel, FreePort(Protocol::kUDP),
                            1, "127.0.0.1:" + std::to_string(uas_cancel)),
                logs("uacC"));
  Process uac_b(SippCommand(Scenario(dir, "uac_busy.xml"), uac_busy, FreePort(Protocol::kUDP), 1,
                            "127.0.0.1:" + std::to_string(uas_busy)),
                logs("uacB"));

  for (auto* p : {&uac_a, &uac_c, &uac_b, &uas_a, &uas_c, &uas_b}) {
    const auto st = p->Wait(90s);
    ASSERT_TRUE(st.has_value()) << "SIPp did not finish";
    ASSERT_EQ(*st, 0) << "SIPp failed: " << p->Err() << "\nsee " << dir;
  }

  std::vector<Sample> s;
  const bool settled = WaitUntil(
      [&] {
        auto body = HTTPGet(http, "/metrics");
        if (!body) return false;
        s = ParseExposition(*body);
        return Sum(s, "tavrel_sip_calls_total") == kAnswered + 2 &&
               Sum(s, "tavrel_sip_active_calls") == 0;
      },
      20s);
  ASSERT_TRUE(settled) << "calls_total " << Sum(s, "tavrel_sip_calls_total") << ", active "
                       << Sum(s, "tavrel_sip_active_calls");
  const std::string live = *HTTPGet(http, "/metrics");
  tavrel.Signal(SIGTERM);
  const auto tavrel_status = tavrel.Wait(30s);
  ASSERT_TRUE(tavrel_status.has_value());
  EXPECT_EQ(*tavrel_status, 0) << tavrel.Err();
  recording.Stop();

  EXPECT_EQ(Sum(s, "tavrel_sip_calls_total", {{"outcome", "answered"}}), kAnswered);
  EXPECT_EQ(Sum(s, "tavrel_sip_calls_total", {{"outcome", "canceled"}}), 1);
  EXPECT_EQ(Sum(s, "tavrel_sip_calls_total", {{"outcome", "failed"}}), 1);
  EXPECT_EQ(
      Sum(s, "tavrel_sip_calls_total",
          {{"from_domain", "example.com"}, {"to_domain", "example.org"}, {"src_ip", "127.0.0.1"}}),
      kAnswered + 2);
  // Each answered call once; the cancelled one also rang.
  EXPECT_EQ(Sum(s, "tavrel_sip_setup_time_seconds_count"), kAnswered);
  EXPECT_EQ(Sum(s, "tavrel_sip_call_duration_seconds_count"), kAnswered);
  EXPECT_EQ(Sum(s, "tavrel_sip_post_dial_delay_seconds_count"), kAnswered + 1);
  EXPECT_EQ(Sum(s, "tavrel_sip_messages_total", {{"method", "CANCEL"}}), 1);
  EXPECT_EQ(Sum(s, "tavrel_sip_responses_total", {{"class", "4xx"}}), 2);  // 486 and 487

  // SIPp plays 236 RTP packets per call, starting right after the ACK. A node alone hands each
  // announcement to the correlator before the next packet, so every one is attributed.
  const double live_packets = Sum(s, "tavrel_rtp_packets_total", {{"codec", "PCMA"}});
  EXPECT_EQ(live_packets, 236 * kAnswered);
  EXPECT_EQ(Sum(s, "tavrel_rtp_jitter_seconds_count"), kAnswered);
  EXPECT_EQ(Sum(s, "tavrel_rtp_packet_loss_ratio_count"), kAnswered);
  EXPECT_EQ(Sum(s, "tavrel_rtp_mos_count", {{"codec", "PCMA"}}), kAnswered);
  EXPECT_EQ(Sum(s, "tavrel_rtp_no_media_calls_total"), 0);
  // The media starts a millisecond or so after the 200 OK: on capture time no packet lies
  // before the answer, so nothing is judged (let alone mute) before it.
  EXPECT_EQ(Sum(s, "tavrel_rtp_pre_answer_silence_ratio_count"), 0);
  EXPECT_EQ(Sum(s, "tavrel_rtp_mute_calls_total", {{"phase", "pre_answer"}}), 0);

  // The same traffic from a file gives the same SIP and call counts, and on capture time every
  // played RTP packet is attributed.
  ASSERT_GT(recording.Packets(), 0u);
  recording.Write(dir + "/live.pcap");
  const auto replay = Process::Run(
      {kReplay, "-bpf", bpf, "-rtp-port-low", low, "-rtp-port-high", high, dir + "/live.pcap"},
      60s);
  ASSERT_EQ(replay.status, 0) << replay.err;
  const std::vector<std::string> families{"tavrel_sip_messages_total",
                                          "tavrel_sip_responses_total",
                                          "tavrel_sip_sdp_messages_total",
                                          "tavrel_sip_calls_total",
                                          "tavrel_sip_active_calls",
                                          "tavrel_sip_setup_time_seconds_count",
                                          "tavrel_sip_call_duration_seconds_count",
                                          "tavrel_sip_post_dial_delay_seconds_count",
                                          "tavrel_rtp_mos_count",
                                          "tavrel_rtp_mute_calls_total",
                                          "tavrel_rtp_silence_ratio_count",
                                          "tavrel_rtp_pre_answer_silence_ratio_count"};
  EXPECT_EQ(LinesOf(replay.out, families), LinesOf(live, families));
  EXPECT_EQ(Sum(ParseExposition(replay.out), "tavrel_rtp_packets_total", {{"codec", "PCMA"}}),
            236 * kAnswered);
}

}  // namespace
}  // namespace tavrel::e2e
