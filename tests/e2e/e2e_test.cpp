// Whole-program tests: tavrel-replay over a real capture, and tavrel live on the loopback
// interface with SIPp as both peers, the same traffic captured to a file and replayed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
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
using testsupport::SippMediaPort;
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
//
// Closing a live capture discards what the kernel still holds for it, and the reader thread may
// lag behind the traffic, so a test calls CatchUp once the traffic is over: it sends a marker
// datagram to a port of the capture's own, which the filter also takes, and waits until the
// reader has come to it; every packet sent before it has then been read or counted as dropped.
// Markers are not recorded.
class FileCapture {
 public:
  explicit FileCapture(const std::string& filter) {
    marker_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (marker_fd_ < 0 || ::bind(marker_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(marker_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      error_ = "marker socket: " + base::ErrnoText(errno);
      return;
    }
    marker_port_ = ntohs(a.sin_port);
    capture::Config cfg;
    cfg.interface = "lo";
    cfg.bpf_filter = "(" + filter + ") or (udp dst port " + std::to_string(marker_port_) + ")";
    // As much kernel buffer as the monitor takes by default: a few-packet block is retired every
    // 10 ms, so libpcap's default of 2 MiB holds only about 80 ms of a reader's stall.
    cfg.buffer_mb = 32;
    auto src = capture::NewLive(cfg);
    if (!src) {
      error_ = src.error().Text();
      return;
    }
    src_ = std::move(*src);
    writer_ = std::make_unique<testsupport::PcapWriter>(src_->LinkType(), true);
    thread_ = std::thread([this] {
      capture::ForEachPacket(*src_, [this](const packet::Packet& p) {
        if (p.UDPLayer() && p.UDPLayer()->dst_port == marker_port_) {
          markers_.fetch_add(1, std::memory_order_release);
          return;
        }
        writer_->Add(p.Meta().timestamp_ns, p.data());
      });
    });
  }
  ~FileCapture() {
    Stop();
    if (marker_fd_ >= 0) ::close(marker_fd_);
  }
  const std::string& Error() const { return error_; }

  // Sends a marker and waits until the reader has come to it (see above); false after limit.
  bool CatchUp(std::chrono::milliseconds limit) {
    const size_t before = markers_.load(std::memory_order_acquire);
    const sockaddr_in to = Loopback(marker_port_);
    if (::sendto(marker_fd_, "m", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 1) {
      return false;
    }
    return WaitUntil([&] { return markers_.load(std::memory_order_acquire) > before; }, limit);
  }
  // The packets the kernel dropped for want of room in the capture buffer, or -1 when libpcap
  // cannot tell (closed). On loopback both copies of a packet count.
  int64_t Dropped() const {
    auto st = src_->Stats();
    return st ? st->dropped : -1;
  }

  void Stop() {
    if (src_) src_->Close();
    if (thread_.joinable()) thread_.join();
  }
  // After Stop.
  size_t Packets() const { return writer_ ? writer_->Count() : 0; }
  void Write(const std::string& path) { writer_->WriteFile(path); }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  std::string error_;
  int marker_fd_ = -1;  // bound to marker_port_, so that no one else uses it
  uint16_t marker_port_ = 0;
  std::atomic<size_t> markers_{0};
  std::unique_ptr<capture::Source> src_;
  std::unique_ptr<testsupport::PcapWriter> writer_;
  std::thread thread_;
};

// Prints the end of every program's output kept in dir when the test has failed, so that a
// failure seen once can be read without running it again.
class LogsOnFailure {
 public:
  explicit LogsOnFailure(std::string dir) : dir_(std::move(dir)) {}
  ~LogsOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string path = entry.path().string();
      if (!path.ends_with(".out") && !path.ends_with(".err")) continue;
      const std::string text = ReadFile(path);
      const size_t from = text.size() > kTail ? text.size() - kTail : 0;
      std::cerr << "---- " << path << (from > 0 ? " (end)" : "") << "\n" << text.substr(from);
    }
  }

 private:
  static constexpr size_t kTail = 4000;
  std::string dir_;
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
  SCOPED_TRACE("programs' output in " + dir);
  const LogsOnFailure print_logs(dir);
  constexpr int kAnswered = 2;
  const uint16_t uas_answer = FreePort(Protocol::kUDP), uas_cancel = FreePort(Protocol::kUDP),
                 uas_busy = FreePort(Protocol::kUDP), uac_answer = FreePort(Protocol::kUDP),
                 uac_cancel = FreePort(Protocol::kUDP), uac_busy = FreePort(Protocol::kUDP);
  const uint16_t media = SippMediaPort();  // the answering side's RTP port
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
  Process uas_c(SippCommand(Scenario(dir, "uas_cancel.xml"), uas_cancel, SippMediaPort(), 1),
                logs("uasC"));
  Process uas_b(SippCommand(Scenario(dir, "uas_busy.xml"), uas_busy, SippMediaPort(), 1),
                logs("uasB"));
  // Callers start once the answering sides listen.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return testsupport::PortInUse(Protocol::kUDP, uas_answer) &&
               testsupport::PortInUse(Protocol::kUDP, uas_cancel) &&
               testsupport::PortInUse(Protocol::kUDP, uas_busy);
      },
      20s));
  Process uac_a(SippCommand(Scenario(dir, "uac_answer.xml"), uac_answer, SippMediaPort(), kAnswered,
                            "127.0.0.1:" + std::to_string(uas_answer)),
                logs("uacA"));
  Process uac_c(SippCommand(Scenario(dir, "uac_cancel.xml"), uac_cancel, SippMediaPort(), 1,
                            "127.0.0.1:" + std::to_string(uas_cancel)),
                logs("uacC"));
  Process uac_b(SippCommand(Scenario(dir, "uac_busy.xml"), uac_busy, SippMediaPort(), 1,
                            "127.0.0.1:" + std::to_string(uas_busy)),
                logs("uacB"));

  for (auto* p : {&uac_a, &uac_c, &uac_b, &uas_a, &uas_c, &uas_b}) {
    const auto st = p->Wait(90s);
    ASSERT_TRUE(st.has_value()) << "SIPp did not finish";
    ASSERT_EQ(*st, 0) << "SIPp failed: " << p->Err();
  }

  // The traffic is over: the recording is whole once its reader has caught up, with nothing
  // dropped. Its replay is what the monitor must show once it has handled every packet.
  ASSERT_TRUE(recording.CatchUp(20s)) << "the recording's reader did not catch up";
  ASSERT_EQ(recording.Dropped(), 0) << "the recording lost packets: its replay cannot agree";
  recording.Stop();
  ASSERT_GT(recording.Packets(), 0u);
  recording.Write(dir + "/live.pcap");
  const auto replay = Process::Run(
      {kReplay, "-bpf", bpf, "-rtp-port-low", low, "-rtp-port-high", high, dir + "/live.pcap"}, 60s,
      logs("replay"));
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
  const std::vector<std::string> replayed = LinesOf(replay.out, families);

  // The monitor reads the same packets on its own; it has handled them all once every call has
  // ended and its figures agree with the replay's. A call is counted as ended only after
  // everything its end observes, so the scrape that shows all calls ended shows all of them.
  std::string live;
  std::vector<Sample> s;
  const bool settled = WaitUntil(
      [&] {
        auto body = HTTPGet(http, "/metrics");
        if (!body) return false;
        live = std::move(*body);
        s = ParseExposition(live);
        return Sum(s, "tavrel_sip_calls_total") == kAnswered + 2 &&
               Sum(s, "tavrel_sip_active_calls") == 0 && LinesOf(live, families) == replayed;
      },
      20s);
  EXPECT_EQ(LinesOf(live, families), replayed);
  ASSERT_TRUE(settled) << "calls_total " << Sum(s, "tavrel_sip_calls_total") << ", active "
                       << Sum(s, "tavrel_sip_active_calls");
  // Nothing was lost before the monitor saw it.
  EXPECT_EQ(Sum(s, "tavrel_capture_packets_dropped_total"), 0);
  tavrel.Signal(SIGTERM);
  const auto tavrel_status = tavrel.Wait(30s);
  ASSERT_TRUE(tavrel_status.has_value());
  EXPECT_EQ(*tavrel_status, 0) << tavrel.Err();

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

  // On capture time every played RTP packet is attributed from the file as well.
  EXPECT_EQ(Sum(ParseExposition(replay.out), "tavrel_rtp_packets_total", {{"codec", "PCMA"}}),
            236 * kAnswered);
}

}  // namespace
}  // namespace tavrel::e2e
