#include "correlator.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/ip_text.h"
#include "rtp/mos.h"
#include "store/store.h"

// Counts heap allocations made by the current thread while counting is switched on, so a test
// can show that the per-packet path allocates nothing.
namespace {
thread_local bool t_counting = false;
thread_local size_t t_allocs = 0;
}  // namespace

// Kept out of line so the compiler does not pair the inlined free() with a new-expression.
__attribute__((noinline)) void* operator new(size_t n) {
  if (t_counting) ++t_allocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace tavrel::calls {
namespace {

using metrics::RTPCollector;

using namespace std::chrono_literals;

constexpr int64_t kMs = 1'000'000;
const int64_t kT0 = base::ToUnixNanos(base::TimePoint{} + 1'700'000'000s);

const std::vector<uint8_t> kSilentPCMU(160, 0xFF);
const std::vector<uint8_t> kLoudPCMU(160, 0x80);

using Labels = std::map<std::string, std::string>;

Labels CallLabels(const std::string& src, const std::string& dst, const std::string& from,
                  const std::string& to) {
  return {{"src_ip", src}, {"dst_ip", dst}, {"from_domain", from}, {"to_domain", to}};
}
Labels With(Labels l, const std::string& k, const std::string& v) {
  l.emplace(k, v);
  return l;
}

const Labels kA = CallLabels("10.0.0.1", "10.0.0.2", "a.example", "b.example");
const Labels kB = CallLabels("10.0.0.3", "10.0.0.4", "c.example", "d.example");

template <typename V>
std::vector<prometheus::MetricFamily> Collected(const V& vec) {
  std::vector<prometheus::MetricFamily> out;
  EXPECT_TRUE(vec.Collect(out));
  return out;
}

// The series of a family with exactly these labels, if it exists.
template <typename V>
std::optional<prometheus::ClientMetric> Series(V& vec, const Labels& want) {
  for (const auto& fam : Collected(vec)) {
    for (const auto& m : fam.metric) {
      Labels got;
      for (const auto& l : m.label) got.emplace(l.name, l.value);
      if (got == want) return m;
    }
  }
  return std::nullopt;
}

template <typename V>
size_t SeriesCount(V& vec) {
  size_t n = 0;
  for (const auto& fam : Collected(vec)) n += fam.metric.size();
  return n;
}

template <typename V>
double Counter(V& vec, const Labels& l) {
  auto m = Series(vec, l);
  return m ? m->counter.value : -1;
}

// Observations of a histogram series (0 when the series does not exist) and their sum.
struct Hist {
  uint64_t count = 0;
  double sum = 0;
};
template <typename V>
Hist HistOf(V& vec, const Labels& l) {
  auto m = Series(vec, l);
  if (!m) return {};
  return {m->histogram.sample_count, m->histogram.sample_sum};
}

rtp::MediaAddr Addr(const std::string& text) {
  return *rtp::MediaAddr::FromText(text);
}

store::PortsNewMsg Ports(const std::string& call_id, std::vector<std::string> addrs,
                         const Labels& l,
                         std::map<uint8_t, store::CodecInfo> pt = {
                             {0, {"PCMU", 8000}},
                             {8, {"PCMA", 8000}},
                             {18, {"G729", 8000}},
                             {101, {"telephone-event", 8000}}}) {
  store::PortsNewMsg m;
  m.call_id = call_id;
  m.addrs = std::move(addrs);
  m.ttl_seconds = 7200;
  m.src_ip = l.at("src_ip");
  m.dst_ip = l.at("dst_ip");
  m.from_domain = l.at("from_domain");
  m.to_domain = l.at("to_domain");
  m.pt_map = std::move(pt);
  return m;
}

std::string Answered(const std::string& call_id, int64_t at) {
  return store::ToJSON(store::CallStateMsg{call_id, "answered", at});
}

class CorrelatorTest : public ::testing::Test {
 protected:
  CorrelatorTest() : clock_(base::FromUnixNanos(kT0)) {}

  // n packets of one SSRC to dst, 20 ms apart from start, sequence numbers from seq0.
  void Stream(const std::string& dst, uint32_t ssrc, int n, const std::vector<uint8_t>& payload,
              uint8_t pt = 0, int64_t start = kT0, uint16_t seq0 = 1, bool marker = false) {
    for (int i = 0; i < n; ++i) {
      rtp::Header h;
      h.version = 2;
      h.ssrc = ssrc;
      h.payload_type = pt;
      h.marker = marker && i == 0;
      h.sequence_number = static_cast<uint16_t>(seq0 + i);
      h.timestamp = 160u * static_cast<uint32_t>(seq0 + i);
      h.payload_len = static_cast<int64_t>(payload.size());
      corr_->Record(payload, Addr(dst), start + 20 * kMs * i, h);
    }
  }

  // Finalizes call_id; with no packet thread attached the result comes at once. The figures
  // observed, if any, are left in media_.
  bool Finalize(const std::string& call_id) {
    bool called = false;
    corr_->Finalize(call_id, [&](std::optional<callrecords::Media> m) {
      called = true;
      media_ = std::move(m);
    });
    EXPECT_TRUE(called);
    return media_.has_value();
  }

  RTPCollector m_;
  std::optional<callrecords::Media> media_;
  base::ManualClock clock_;
  std::unique_ptr<RTPCorrelator> corr_ = NewRTPCorrelator(m_, clock_);
};

TEST_F(CorrelatorTest, UnregisteredAddressChangesNothing) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  Stream("10.1.1.1:4002", 1, 5, kLoudPCMU);
  Stream("10.1.1.2:4000", 1, 5, kLoudPCMU);
  EXPECT_FALSE(Finalize("call-1"));
  std::vector<prometheus::MetricFamily> out;
  ASSERT_TRUE(m_.Collect(out));
  for (const auto& fam : out) EXPECT_TRUE(fam.metric.empty()) << fam.name;
}

TEST_F(CorrelatorTest, CountsPacketsBytesMarkersAndSilenceByCodec) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000", "10.1.1.2:5000"}, kA));
  Stream("10.1.1.1:4000", 1, 3, kSilentPCMU, 0, kT0, 1, true);
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU, 0, kT0 + 60 * kMs, 4);
  Stream("10.1.1.2:5000", 2, 4, std::vector<uint8_t>(20, 0xFF), 18);  // G.729: not analysed
  Stream("10.1.1.2:5000", 2, 1, std::vector<uint8_t>(4, 0), 101, kT0 + 80 * kMs, 5, true);
  Stream("10.1.1.2:5000", 2, 2, kSilentPCMU, 99, kT0 + 100 * kMs, 6);  // not in the map

  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 5);
  EXPECT_EQ(Counter(m_.bytes_total, With(kA, "codec", "PCMU")), 800);
  EXPECT_EQ(Counter(m_.silent_packets_total, With(kA, "codec", "PCMU")), 3);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "G729")), 4);
  EXPECT_EQ(Counter(m_.bytes_total, With(kA, "codec", "G729")), 80);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "telephone-event")), 1);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "unknown")), 2);
  EXPECT_EQ(Counter(m_.marker_events_total, kA), 2);
  // Series are created only by what happened: no silent G.729 or unknown-codec series.
  EXPECT_EQ(SeriesCount(m_.silent_packets_total), 1u);
  EXPECT_EQ(SeriesCount(m_.packets_total), 4u);
}

// The figures handed back per direction, worked out by hand: toward the caller 100 PCMU
// packets with sequence numbers 1-50 and 61-110 (10 of 110 expected lost), silent for the first
// 25 and loud after. Even 20 ms spacing with
// timestamps 160 apart gives no jitter. Toward the callee 40 loud PCMA packets, none lost.
TEST_F(CorrelatorTest, FinalizeHandsBackEachDirectionsFigures) {
  store::PortsNewMsg to_callee = Ports("call-1", {"10.1.1.2:5000"}, kA);
  to_callee.side = "callee";
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  corr_->HandlePortsNew(to_callee);
  Stream("10.1.1.1:4000", 1, 25, kSilentPCMU);
  Stream("10.1.1.1:4000", 1, 25, kLoudPCMU, 0, kT0 + 25 * 20 * kMs, 26);
  Stream("10.1.1.1:4000", 1, 50, kLoudPCMU, 0, kT0 + 60 * 20 * kMs, 61);
  Stream("10.1.1.2:5000", 2, 40, kLoudPCMU, 8);  // 0x80 is loud in A-law as well

  ASSERT_TRUE(Finalize("call-1"));
  ASSERT_EQ(media_->directions.size(), 2u);
  const callrecords::DirectionMedia& back = media_->directions[0];
  EXPECT_EQ(back.direction, "to_caller");
  EXPECT_EQ(back.codec, "PCMU");
  EXPECT_EQ(back.packets, 100u);
  EXPECT_EQ(back.lost, 10);
  EXPECT_DOUBLE_EQ(back.loss_ratio, 10.0 / 110);
  EXPECT_DOUBLE_EQ(back.jitter_seconds, 0);
  ASSERT_TRUE(back.silence_ratio.has_value());
  EXPECT_DOUBLE_EQ(*back.silence_ratio, 0.25);
  const callrecords::DirectionMedia& fwd = media_->directions[1];
  EXPECT_EQ(fwd.direction, "to_callee");
  EXPECT_EQ(fwd.codec, "PCMA");
  EXPECT_EQ(fwd.packets, 40u);
  EXPECT_EQ(fwd.lost, 0);
  EXPECT_DOUBLE_EQ(fwd.loss_ratio, 0);
  EXPECT_FALSE(media_->one_way_audio);
  EXPECT_TRUE(media_->mute_phases.empty());
  // The lossy direction decides the call's observations, and its MOS is the one recorded.
  EXPECT_LT(back.mos, fwd.mos);
  EXPECT_DOUBLE_EQ(HistOf(m_.mos, With(kA, "codec", "PCMU")).sum, back.mos);
  EXPECT_DOUBLE_EQ(HistOf(m_.loss_ratio, kA).sum, 10.0 / 110);
}

// Each quality histogram names the call in the bucket its value fell in, and only there.
TEST_F(CorrelatorTest, QualityHistogramsCarryTheCallAsExemplar) {
  corr_->HandlePortsNew(Ports("call-7", {"10.1.1.1:4000"}, kA));
  Stream("10.1.1.1:4000", 1, 10, kLoudPCMU);
  clock_.Set(base::FromUnixNanos(kT0 + 5'000 * kMs));
  ASSERT_TRUE(Finalize("call-7"));
  metrics::ExemplarMap ex;
  m_.CollectExemplars(ex);
  // Loss 0 lands in the first bucket (le 0.001); MOS 4.5-ish in le 4.5.
  const auto loss = ex.find(
      metrics::ExemplarKey("tavrel_rtp_packet_loss_ratio", {{"dst_ip", kA.at("dst_ip")},
                                                            {"from_domain", kA.at("from_domain")},
                                                            {"src_ip", kA.at("src_ip")},
                                                            {"to_domain", kA.at("to_domain")}}));
  ASSERT_NE(loss, ex.end());
  ASSERT_TRUE(loss->second[0].has_value());
  EXPECT_EQ(loss->second[0]->label.name, "call_id");
  EXPECT_EQ(loss->second[0]->label.value, "call-7");
  EXPECT_EQ(loss->second[0]->timestamp_ns, kT0 + 5'000 * kMs);
  for (size_t i = 1; i < loss->second.size(); ++i) EXPECT_FALSE(loss->second[i]) << i;
  EXPECT_EQ(ex.size(), 3u) << "jitter, loss and MOS";
}

TEST_F(CorrelatorTest, ReRegistrationMovesTheAddressAndEndOfOldCallKeepsIt) {
  corr_->HandlePortsNew(Ports("call-A", {"10.1.1.1:4000"}, kA));
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU);
  corr_->HandlePortsNew(Ports("call-B", {"10.1.1.1:4000"}, kB));
  Stream("10.1.1.1:4000", 2, 3, kLoudPCMU, 0, kT0 + 100 * kMs);
  corr_->HandleCallEnded("call-A", {"10.1.1.1:4000"});
  Stream("10.1.1.1:4000", 2, 2, kLoudPCMU, 0, kT0 + 200 * kMs, 4);

  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 2);
  EXPECT_EQ(Counter(m_.packets_total, With(kB, "codec", "PCMU")), 5);
  // call-A's tracker was observed by its call-ended message; call-B's holds 5 packets.
  EXPECT_EQ(HistOf(m_.jitter, kA).count, 1u);
  EXPECT_TRUE(Finalize("call-B"));
  EXPECT_EQ(HistOf(m_.loss_ratio, kB).count, 1u);
}

TEST_F(CorrelatorTest, OnePacketCallIsCountedButNotObserved) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  Stream("10.1.1.1:4000", 1, 1, kSilentPCMU);
  EXPECT_FALSE(Finalize("call-1"));
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 1);
  EXPECT_EQ(Counter(m_.bytes_total, With(kA, "codec", "PCMU")), 160);
  for (size_t n :
       {SeriesCount(m_.jitter), SeriesCount(m_.loss_ratio), SeriesCount(m_.silence_ratio),
        SeriesCount(m_.pre_answer_silence_ratio), SeriesCount(m_.mute_calls_total),
        SeriesCount(m_.mos), SeriesCount(m_.one_way_audio_calls_total)}) {
    EXPECT_EQ(n, 0u);
  }
  EXPECT_FALSE(Finalize("call-1"));  // already gone
}

TEST_F(CorrelatorTest, MuteThresholdIsInclusive) {
  struct Case {
    int silent, loud;
    double mutes;
  };
  for (const Case c : {Case{90, 10, 1}, Case{89, 11, 0}, Case{100, 0, 1}}) {
    RTPCollector fresh;
    corr_ = NewRTPCorrelator(fresh, clock_);
    corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
    corr_->HandleCallState(Answered("call-1", kT0 - 1));  // every packet after the answer
    Stream("10.1.1.1:4000", 1, c.silent, kSilentPCMU);
    Stream("10.1.1.1:4000", 1, c.loud, kLoudPCMU, 0, kT0 + 20 * kMs * c.silent,
           static_cast<uint16_t>(1 + c.silent));
    ASSERT_TRUE(Finalize("call-1"));
    const Hist h = HistOf(fresh.silence_ratio, kA);
    EXPECT_EQ(h.count, 1u) << c.silent;
    EXPECT_DOUBLE_EQ(h.sum, c.silent / 100.0) << c.silent;
    EXPECT_EQ(Counter(fresh.mute_calls_total, With(kA, "phase", "answered")), c.mutes == 1 ? 1 : -1)
        << c.silent;
    EXPECT_EQ(HistOf(fresh.pre_answer_silence_ratio, kA).count, 0u) << "answered before any packet";
  }
}

TEST_F(CorrelatorTest, OneWayAudioNeedsTwoJudgedStreams) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> streams;  // (analysed, silent) per SSRC
    bool one_way;
  };
  const std::vector<Case> cases = {
      {"active and silent", {{10, 2}, {10, 9}}, true},
      {"silent stream too short", {{10, 2}, {9, 9}}, false},
      {"active stream too short", {{9, 0}, {10, 10}}, false},
      {"active at 0.3 is not active", {{10, 3}, {10, 10}}, false},
      {"silent below 0.9", {{10, 0}, {20, 17}}, false},
      {"single silent stream", {{50, 50}}, false},
      {"single active stream", {{50, 0}}, false},
      {"three streams", {{10, 10}, {10, 5}, {30, 1}}, true},
  };
  for (const auto& c : cases) {
    RTPCollector fresh;
    corr_ = NewRTPCorrelator(fresh, clock_);
    corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000", "10.1.1.2:4000"}, kA));
    uint32_t ssrc = 1;
    for (auto [analysed, silent] : c.streams) {
      const std::string dst = ssrc % 2 ? "10.1.1.1:4000" : "10.1.1.2:4000";
      Stream(dst, ssrc, silent, kSilentPCMU);
      Stream(dst, ssrc, analysed - silent, kLoudPCMU, 0, kT0 + 20 * kMs * silent,
             static_cast<uint16_t>(1 + silent));
      ++ssrc;
    }
    ASSERT_TRUE(Finalize("call-1")) << c.name;
    EXPECT_EQ(Counter(fresh.one_way_audio_calls_total, kA), c.one_way ? 1 : -1) << c.name;
  }
}

TEST_F(CorrelatorTest, UnanalysedCodecGetsQualityButNoSilence) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  Stream("10.1.1.1:4000", 1, 10, std::vector<uint8_t>(20, 0xFF), 18);
  ASSERT_TRUE(Finalize("call-1"));
  EXPECT_EQ(HistOf(m_.jitter, kA).count, 1u);
  EXPECT_EQ(HistOf(m_.loss_ratio, kA).count, 1u);
  const Hist mos = HistOf(m_.mos, With(kA, "codec", "G729"));
  EXPECT_EQ(mos.count, 1u);
  EXPECT_NEAR(mos.sum, rtp::CalcMOS("G729", 0), 1e-12);
  EXPECT_EQ(SeriesCount(m_.silence_ratio), 0u);
  EXPECT_EQ(SeriesCount(m_.pre_answer_silence_ratio), 0u);
  EXPECT_EQ(SeriesCount(m_.mute_calls_total), 0u);
  EXPECT_EQ(SeriesCount(m_.silent_packets_total), 0u);
}

TEST_F(CorrelatorTest, PayloadTypesMissingFromTheAnnouncementGiveUnknownAt8000) {
  // No payload-type map at all, then a map without the packets' type.
  for (const auto& pt : {std::map<uint8_t, store::CodecInfo>{},
                         std::map<uint8_t, store::CodecInfo>{{8, {"PCMA", 16000}}}}) {
    RTPCollector fresh;
    corr_ = NewRTPCorrelator(fresh, clock_);
    corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA, pt));
    // 30 ms after the first packet, timestamp 160 ahead: D = 80 units at 8000 Hz.
    Stream("10.1.1.1:4000", 1, 1, kSilentPCMU);
    Stream("10.1.1.1:4000", 1, 1, kSilentPCMU, 0, kT0 + 30 * kMs, 2);
    ASSERT_TRUE(Finalize("call-1"));
    EXPECT_DOUBLE_EQ(HistOf(fresh.jitter, kA).sum, 0.000625);
    EXPECT_EQ(HistOf(fresh.mos, With(kA, "codec", "unknown")).count, 1u);
    EXPECT_EQ(Counter(fresh.packets_total, With(kA, "codec", "unknown")), 2);
    EXPECT_EQ(SeriesCount(fresh.silence_ratio), 0u) << "unknown is not analysed";
  }
}

TEST_F(CorrelatorTest, ClockRateComesFromTheAnnouncement) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA, {{9, {"G722", 16000}}}));
  Stream("10.1.1.1:4000", 1, 1, kLoudPCMU, 9);
  // 30 ms later, 160 units ahead: at 16000 Hz the arrival is 480 units, D = 320, jitter 20.
  Stream("10.1.1.1:4000", 1, 1, kLoudPCMU, 9, kT0 + 30 * kMs, 2);
  ASSERT_TRUE(Finalize("call-1"));
  EXPECT_DOUBLE_EQ(HistOf(m_.jitter, kA).sum, 20.0 / 16000);
  EXPECT_EQ(HistOf(m_.mos, With(kA, "codec", "G722")).count, 1u);
}

// Announcements with the same labels and payload types share their codecs; any difference in
// labels, name or clock rate keeps them apart, and a call that ends leaves the others' codecs
// intact, also once every call that shared them has gone.
TEST_F(CorrelatorTest, CallsShareCodecsOnlyWithTheSameLabelsAndPayloadTypes) {
  const std::map<uint8_t, store::CodecInfo> g722 = {{9, {"G722", 8000}}};
  struct Call {
    const char* id;
    const char* addr;
    Labels labels;
    std::map<uint8_t, store::CodecInfo> pt;
  };
  const std::vector<Call> calls = {
      {"same-1", "10.1.1.1:4000", kA, g722},
      {"same-2", "10.1.1.2:4000", kA, g722},
      {"other-labels", "10.1.1.3:4000", kB, g722},
      {"other-name", "10.1.1.4:4000", kA, {{9, {"G7221", 8000}}}},
      {"other-rate", "10.1.1.5:4000", kA, {{9, {"G722", 16000}}}},
      {"more-types", "10.1.1.6:4000", kA, {{9, {"G722", 8000}}, {101, {"telephone-event", 8000}}}},
  };
  for (const Call& c : calls) corr_->HandlePortsNew(Ports(c.id, {c.addr}, c.labels, c.pt));
  corr_->HandleCallEnded("same-1", {"10.1.1.1:4000"});
  for (const Call& c : calls) {
    Stream(c.addr, 1, 1, kLoudPCMU, 9);
    // 30 ms later, 160 units ahead: jitter 20 units at 16000 Hz, 5 at 8000 Hz.
    Stream(c.addr, 1, 1, kLoudPCMU, 9, kT0 + 30 * kMs, 2);
    const bool ended = std::string(c.id) == "same-1";
    EXPECT_EQ(Finalize(c.id), !ended) << c.id;
    if (ended) continue;
    const uint32_t rate = c.pt.at(9).clock_rate;
    EXPECT_DOUBLE_EQ(media_->directions.at(0).jitter_seconds, (rate == 8000 ? 5.0 : 20.0) / rate)
        << c.id;
    EXPECT_EQ(media_->directions.at(0).codec, c.pt.at(9).name) << c.id;
  }
  // same-2, other-rate and more-types; same-1's address went with its end.
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "G722")), 6);
  EXPECT_EQ(Counter(m_.packets_total, With(kB, "codec", "G722")), 2);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "G7221")), 2);

  for (const Call& c : calls) corr_->HandleCallEnded(c.id, {c.addr});
  corr_->HandlePortsNew(Ports("again", {"10.1.1.1:4000"}, kA, g722));
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU, 9);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "G722")), 8);
  ASSERT_TRUE(Finalize("again"));
  EXPECT_EQ(media_->directions.at(0).codec, "G722");
}

TEST_F(CorrelatorTest, PrimaryCodecIsTheFirstKnownOne) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU, 99);  // unknown first
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU, 8, kT0 + 40 * kMs, 3);
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU, 0, kT0 + 80 * kMs, 5);
  ASSERT_TRUE(Finalize("call-1"));
  EXPECT_EQ(HistOf(m_.mos, With(kA, "codec", "PCMA")).count, 1u);
  EXPECT_EQ(SeriesCount(m_.mos), 1u);
}

TEST_F(CorrelatorTest, QualityLabelsComeFromTheFirstMatchedAnnouncement) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.2:5000"}, kB));
  Stream("10.1.1.2:5000", 1, 3, kLoudPCMU);
  Stream("10.1.1.1:4000", 2, 4, kLoudPCMU);
  EXPECT_EQ(Counter(m_.packets_total, With(kB, "codec", "PCMU")), 3);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 4);
  ASSERT_TRUE(Finalize("call-1"));
  EXPECT_EQ(HistOf(m_.jitter, kB).count, 1u);
  EXPECT_EQ(HistOf(m_.jitter, kA).count, 0u);
  EXPECT_EQ(HistOf(m_.mos, With(kB, "codec", "PCMU")).count, 1u);
}

// IPv6 media addresses are matched by their canonical text, as every address: a canonical
// registration gets the packets to its address, a non-canonical spelling none, and a packet to
// an IPv4-mapped address is the IPv4 endpoint's. Ending the call and flushing forget them.
TEST_F(CorrelatorTest, IPv6AddressesMatchByCanonicalText) {
  corr_->HandlePortsNew(Ports("v6", {"[2001:db8::5]:4000", "[2001:DB8::6]:4000"}, kA));
  corr_->HandlePortsNew(Ports("v4", {"10.1.1.1:4000"}, kB));
  const auto v6 = [](const char* ip) {
    return rtp::MediaAddr::FromIPv6(*base::ParseIPv6(ip), 4000);
  };
  const auto send = [&](const rtp::MediaAddr& dst, uint16_t seq) {
    rtp::Header h;
    h.version = 2;
    h.ssrc = 7;
    h.sequence_number = seq;
    h.payload_len = static_cast<int64_t>(kLoudPCMU.size());
    corr_->Record(kLoudPCMU, dst, kT0 + 20 * kMs * seq, h);
  };
  send(v6("2001:db8::5"), 1);
  send(v6("2001:0db8:0:0:0:0:0:5"), 2);  // the same address however the packet is read
  send(v6("2001:db8::6"), 3);            // registered only in a non-canonical spelling
  send(v6("::ffff:10.1.1.1"), 4);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 2);
  EXPECT_EQ(Counter(m_.packets_total, With(kB, "codec", "PCMU")), 1);

  corr_->HandleCallEnded("v6", {"[2001:db8::5]:4000", "[2001:DB8::6]:4000"});
  EXPECT_EQ(HistOf(m_.jitter, kA).count, 1u);
  send(v6("2001:db8::5"), 5);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 2) << "still registered";

  corr_->HandlePortsNew(Ports("v6-late", {"[2001:db8::7]:4000"}, kA));
  clock_.Set(base::FromUnixNanos(kT0 + 60'000 * kMs));
  corr_->Flush(base::FromUnixNanos(kT0 + 30'000 * kMs));
  send(v6("2001:db8::7"), 6);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 2) << "flushed";
}

TEST_F(CorrelatorTest, FlushObservesIdleTrackersOnly) {
  corr_->HandlePortsNew(Ports("idle", {"10.1.1.1:4000"}, kA));
  corr_->HandlePortsNew(Ports("busy", {"10.1.1.2:4000"}, kB));
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU, 0, kT0 - 40 * kMs);  // last packet at kT0 - 20 ms
  Stream("10.1.1.2:4000", 2, 2, kLoudPCMU, 0, kT0 - 20 * kMs);  // last packet at kT0
  clock_.Set(base::FromUnixNanos(kT0 + 10 * kMs));
  corr_->Flush(base::FromUnixNanos(kT0));
  EXPECT_EQ(HistOf(m_.jitter, kA).count, 1u);
  EXPECT_EQ(HistOf(m_.jitter, kB).count, 0u);
  EXPECT_FALSE(Finalize("idle"));
  EXPECT_TRUE(Finalize("busy"));
}

// The offer's addresses are announced at the INVITE; media to them starts only at the answer,
// often after several maintenance ticks. A flush must not forget them while the call may
// still be waiting for its media.
TEST_F(CorrelatorTest, FlushKeepsRegistrationsYoungerThanTheCutoff) {
  corr_->HandlePortsNew(Ports("old", {"10.1.1.1:4000"}, kA));  // registered at kT0
  clock_.Set(base::FromUnixNanos(kT0 + 60'000 * kMs));
  corr_->HandlePortsNew(Ports("ringing", {"10.1.1.2:4000", "[2001:db8::1]:4000"}, kB));
  clock_.Set(base::FromUnixNanos(kT0 + 70'000 * kMs));
  corr_->Flush(base::FromUnixNanos(kT0 + 30'000 * kMs));  // between the two registrations

  const int64_t later = kT0 + 80'000 * kMs;
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU, 0, later);
  Stream("10.1.1.2:4000", 2, 2, kLoudPCMU, 0, later);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), -1) << "forgotten";
  EXPECT_EQ(Counter(m_.packets_total, With(kB, "codec", "PCMU")), 2);

  // Once the cut-off passes it, a registration without media is forgotten too.
  Finalize("ringing");
  corr_->Flush(base::FromUnixNanos(kT0 + 65'000 * kMs));
  Stream("10.1.1.2:4000", 2, 2, kLoudPCMU, 0, later + 100 * kMs, 3);
  EXPECT_EQ(Counter(m_.packets_total, With(kB, "codec", "PCMU")), 2);
}

TEST_F(CorrelatorTest, FlushKeepsTheRegistrationsOfTrackedCalls) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  clock_.Set(base::FromUnixNanos(kT0 + 100'000 * kMs));
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU, 0, kT0 + 100'000 * kMs);
  corr_->Flush(base::FromUnixNanos(kT0 + 50'000 * kMs));  // registration older, tracker recent
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU, 0, kT0 + 100'040 * kMs, 3);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 4);
}

TEST_F(CorrelatorTest, PacketsAfterFinalizeStartANewTrackerForTheCallEndedMessage) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  Stream("10.1.1.1:4000", 1, 5, kLoudPCMU);
  ASSERT_TRUE(Finalize("call-1"));
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU, 0, kT0 + 100 * kMs, 6);
  corr_->HandleCallEnded("call-1", {"10.1.1.1:4000"});
  EXPECT_EQ(HistOf(m_.jitter, kA).count, 2u);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 7);
  // The address is gone now.
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU, 0, kT0 + 200 * kMs, 8);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 7);
  EXPECT_FALSE(Finalize("call-1"));
}

TEST_F(CorrelatorTest, CallEndedForUnknownCallsAndAddressesIsHarmless) {
  corr_->HandleCallEnded("nobody", {"10.9.9.9:1", "not an address", "[::1]:5"});
  corr_->HandleCallEnded("", {});
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  corr_->HandleCallEnded("other", {"10.1.1.1:4000"});
  Stream("10.1.1.1:4000", 1, 2, kLoudPCMU);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 2);
}

TEST_F(CorrelatorTest, NonCanonicalAddressTextNeverMatchesAPacket) {
  corr_->HandlePortsNew(
      Ports("call-1", {"010.1.1.1:4000", "10.1.1.1:04000", " 10.1.1.1:4000"}, kA));
  Stream("10.1.1.1:4000", 1, 3, kLoudPCMU);
  EXPECT_EQ(SeriesCount(m_.packets_total), 0u);
}

TEST_F(CorrelatorTest, AnswerTimeSplitsSilenceWhicheverComesFirst) {
  struct Case {
    const char* name;
    bool answer_first;
  };
  for (const Case c : {Case{"answer before media", true}, Case{"answer during media", false}}) {
    RTPCollector fresh;
    corr_ = NewRTPCorrelator(fresh, clock_);
    corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
    const int64_t answer = kT0 + 20 * kMs * 10;  // the 11th packet arrives exactly then
    if (c.answer_first) corr_->HandleCallState(Answered("call-1", answer));
    Stream("10.1.1.1:4000", 1, 10, kSilentPCMU);
    if (!c.answer_first) corr_->HandleCallState(Answered("call-1", answer));
    Stream("10.1.1.1:4000", 1, 30, kLoudPCMU, 0, answer, 11);
    ASSERT_TRUE(Finalize("call-1")) << c.name;
    EXPECT_DOUBLE_EQ(HistOf(fresh.pre_answer_silence_ratio, kA).sum, 1.0) << c.name;
    EXPECT_DOUBLE_EQ(HistOf(fresh.silence_ratio, kA).sum, 0.25) << c.name;
    EXPECT_EQ(Counter(fresh.mute_calls_total, With(kA, "phase", "pre_answer")), 1) << c.name;
    EXPECT_EQ(Counter(fresh.mute_calls_total, With(kA, "phase", "answered")), -1) << c.name;
  }
}

TEST_F(CorrelatorTest, CallStateOtherThanAnsweredOrUndecodableIsIgnored) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  for (const std::string& p :
       {store::ToJSON(store::CallStateMsg{"call-1", "ringing", kT0 - 1}),
        store::ToJSON(store::CallStateMsg{"call-1", "Answered", kT0 - 1}),
        std::string("{\"call_id\":\"call-1\",\"state\":\"answered\",\"at\":\"x\"}"),
        std::string("not json"), std::string()}) {
    corr_->HandleCallState(p);
  }
  Stream("10.1.1.1:4000", 1, 5, kSilentPCMU);
  ASSERT_TRUE(Finalize("call-1"));
  // Without an answer every analysed packet is pre-answer too.
  EXPECT_EQ(HistOf(m_.pre_answer_silence_ratio, kA).count, 1u);
}

TEST_F(CorrelatorTest, EachMutePhaseIsCountedUnderTheCallsLabels) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  corr_->HandleCallState(Answered("call-1", kT0 + 20 * kMs * 5));
  Stream("10.1.1.1:4000", 1, 20, kSilentPCMU);  // silent before and after the answer
  ASSERT_TRUE(Finalize("call-1"));
  EXPECT_EQ(Counter(m_.mute_calls_total, With(kA, "phase", "answered")), 1);
  EXPECT_EQ(Counter(m_.mute_calls_total, With(kA, "phase", "pre_answer")), 1);
}

TEST_F(CorrelatorTest, OnlyThePhaseThatWasMuteIsCounted) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  corr_->HandleCallState(Answered("call-1", kT0 + 20 * kMs * 10));
  Stream("10.1.1.1:4000", 1, 10, kSilentPCMU);
  Stream("10.1.1.1:4000", 1, 10, kLoudPCMU, 0, kT0 + 20 * kMs * 10, 11);
  ASSERT_TRUE(Finalize("call-1"));
  corr_->HandlePortsNew(Ports("call-2", {"10.1.1.2:4000"}, kB));
  Stream("10.1.1.2:4000", 2, 10, kSilentPCMU);
  ASSERT_TRUE(Finalize("call-2"));
  EXPECT_EQ(Counter(m_.mute_calls_total, With(kA, "phase", "answered")), -1);
  EXPECT_EQ(Counter(m_.mute_calls_total, With(kA, "phase", "pre_answer")), 1);
  EXPECT_EQ(Counter(m_.mute_calls_total, With(kB, "phase", "answered")), 1);
  EXPECT_EQ(Counter(m_.mute_calls_total, With(kB, "phase", "pre_answer")), 1);
}

// ---- Directions ----------------------------------------------------------------------------

// One packet of a scripted stream: its sequence number, payload type and how late it arrives.
struct Pkt {
  uint16_t seq;
  uint8_t pt = 0;
  int64_t late_ms = 0;
};

// seq0 .. seq0 + n - 1 as PCMU, without the sequence numbers in skip.
std::vector<Pkt> Seqs(uint16_t seq0, int n, std::vector<uint16_t> skip = {}) {
  std::vector<Pkt> out;
  for (int i = 0; i < n; ++i) {
    const auto seq = static_cast<uint16_t>(seq0 + i);
    if (std::find(skip.begin(), skip.end(), seq) == skip.end()) out.push_back({seq});
  }
  return out;
}

// The media cases an operator meets, each scripted per direction, and the figures they must
// give: worked out by hand from RFC 3550 (loss = lost / expected from the lowest to the highest
// sequence number; jitter J += (|D| - J) / 16) and the G.107 E-model without delay (G.711:
// Ie 0, Bpl 25; MOS 4.409285824 without loss, 3.9207045360370376 at 5 %).
TEST_F(CorrelatorTest, TheWorseDirectionDecidesAndOneWayIsAsOperatorsMeanIt) {
  struct Stream {
    std::string dst;
    uint32_t ssrc;
    std::vector<Pkt> pkts;
  };
  struct Case {
    const char* name;
    std::vector<Stream> streams;
    std::string caller_direction = "sendrecv";  // of the caller's latest SDP
    double loss = 0;
    double jitter = 0;
    double mos = 4.409285824;
    std::string mos_codec = "PCMU";
    double one_way = 0;
  };
  const std::string to_caller = "10.9.0.1:4000", to_callee = "10.9.0.2:5000";
  std::vector<Pkt> late_every_other = Seqs(1, 100);
  for (size_t i = 1; i < late_every_other.size(); i += 2) late_every_other[i].late_ms = 10;
  std::vector<Pkt> first_last = Seqs(2, 99);
  first_last.push_back({1});
  std::vector<Pkt> dtmf_first = Seqs(1, 100);
  for (int i = 0; i < 5; ++i) dtmf_first[static_cast<size_t>(i)].pt = 101;

  const std::vector<Case> cases = {
      {"5 % lost toward the callee only",
       {{to_caller, 1, Seqs(1, 100)}, {to_callee, 2, Seqs(1, 100, {10, 30, 50, 70, 90})}},
       "sendrecv",
       0.05,
       0,
       3.9207045360370376},
      // Odd packets 10 ms late: D alternates between +80 and -80 units, J = 79.865647... units.
      {"jitter toward the caller only",
       {{to_caller, 1, late_every_other}, {to_callee, 2, Seqs(1, 100)}},
       "sendrecv",
       0,
       0.009983205914357179},
      {"no packets toward the caller",
       {{to_callee, 2, Seqs(1, 60)}},
       "sendrecv",
       0,
       0,
       4.409285824,
       "PCMU",
       1},
      {"too few packets to call it one-way", {{to_callee, 2, Seqs(1, 49)}}},
      {"caller put on hold: nothing toward it is expected",
       {{to_callee, 2, Seqs(1, 60)}},
       "sendonly"},
      {"first packet arrives last", {{to_caller, 1, first_last}, {to_callee, 2, Seqs(1, 100)}}},
      {"DTMF first: the voice codec judges",
       {{to_caller, 1, dtmf_first}, {to_callee, 2, Seqs(1, 100)}}},
      // 48 of 50 on the first SSRC, 47 of 50 on the second: 5 lost of 100 expected.
      {"SSRC change mid-call adds up",
       {{to_caller, 1, Seqs(1, 100)},
        {to_callee, 2, Seqs(1, 50, {7, 8})},
        {to_callee, 3, Seqs(1000, 50, {1001, 1010, 1020})}},
       "sendrecv",
       0.05,
       0,
       3.9207045360370376},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RTPCollector m;
    corr_ = NewRTPCorrelator(m, clock_);
    const std::string id = "dir-" + std::to_string(n++);
    auto offer = Ports(id, {to_caller}, kA);
    offer.side = "caller";
    offer.direction = "sendrecv";
    auto answer = Ports(id, {to_callee}, kA);
    answer.side = "callee";
    answer.direction = "sendrecv";
    corr_->HandlePortsNew(offer);
    corr_->HandlePortsNew(answer);
    corr_->HandleCallState(Answered(id, kT0 - kMs));
    if (c.caller_direction != "sendrecv") {
      offer.direction = c.caller_direction;  // a re-INVITE puts the call on hold
      corr_->HandlePortsNew(offer);
    }
    for (const auto& st : c.streams) {
      for (const Pkt& p : st.pkts) {
        rtp::Header h;
        h.version = 2;
        h.ssrc = st.ssrc;
        h.payload_type = p.pt;
        h.sequence_number = p.seq;
        h.timestamp = 160u * p.seq;
        h.payload_len = 160;
        const int64_t at = kT0 + 20 * kMs * static_cast<int64_t>(p.seq % 1000) + p.late_ms * kMs;
        corr_->Record(kLoudPCMU, Addr(st.dst), at, h);
      }
    }
    ASSERT_TRUE(Finalize(id));
    EXPECT_EQ(HistOf(m.loss_ratio, kA).count, 1u);
    EXPECT_NEAR(HistOf(m.loss_ratio, kA).sum, c.loss, 1e-12);
    EXPECT_NEAR(HistOf(m.jitter, kA).sum, c.jitter, 1e-12);
    EXPECT_EQ(HistOf(m.mos, With(kA, "codec", c.mos_codec)).count, 1u);
    EXPECT_NEAR(HistOf(m.mos, With(kA, "codec", c.mos_codec)).sum, c.mos, 1e-9);
    EXPECT_EQ(Counter(m.one_way_audio_calls_total, kA), c.one_way == 0 ? -1 : c.one_way);
  }
  corr_ = NewRTPCorrelator(m_, clock_);
}

// A flood of stray SSRCs toward one address: the call keeps judging its live stream, and the
// streams pushed out are counted.
TEST_F(CorrelatorTest, StreamsBeyondTheBoundAreCounted) {
  corr_->HandlePortsNew(Ports("flood", {"10.1.1.1:4000"}, kA));
  const int strays = static_cast<int>(rtp::FlowTracker::kMaxFlows) + 44;
  for (int i = 0; i < strays; ++i) {
    Stream("10.1.1.1:4000", 1, 1, kLoudPCMU, 0, kT0 + 20 * kMs * i, static_cast<uint16_t>(i + 1));
    Stream("10.1.1.1:4000", static_cast<uint32_t>(1000 + i), 1, kSilentPCMU, 0,
           kT0 + 20 * kMs * i + kMs);
  }
  ASSERT_TRUE(Finalize("flood"));
  // 1 + 300 streams, 256 kept: the live one (always the most recent but one) and 255 strays.
  EXPECT_EQ(Counter(m_.streams_evicted_total, kA), strays + 1 - 256);
  EXPECT_EQ(HistOf(m_.loss_ratio, kA).sum, 0);
}

// Hold as SDP says it, per side and direction attribute.
TEST(HoldOfTest, DirectionsOnHold) {
  struct Case {
    const char* side;
    const char* direction;
    HoldState want;  // toward the caller, toward the callee
  };
  const std::vector<Case> cases = {
      {"caller", "sendrecv", {false, false}},
      {"caller", "sendonly", {true, false}},
      {"caller", "recvonly", {false, true}},
      {"callee", "sendonly", {false, true}},
      {"callee", "recvonly", {true, false}},
      {"callee", "inactive", {true, true}},
      {"", "", {false, false}},
      {"", "sendonly", {true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HoldOf(c.side, c.direction), c.want) << c.side << " " << c.direction;
  }
}

TEST_F(CorrelatorTest, SteadyStatePacketsAllocateNothing) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000", "10.1.1.2:4000"}, kA));
  // Warm-up: the first packet of each stream, codec, silent and marker series.
  Stream("10.1.1.1:4000", 1, 2, kSilentPCMU, 0, kT0, 1, true);
  Stream("10.1.1.2:4000", 2, 2, kLoudPCMU, 8, kT0, 1, true);
  // Another call ending leaves this call's records as they are.
  corr_->HandlePortsNew(Ports("call-2", {"10.1.1.3:4000"}, kB));
  Stream("10.1.1.3:4000", 3, 2, kLoudPCMU);
  Finalize("call-2");

  t_counting = true;
  t_allocs = 0;
  Stream("10.1.1.1:4000", 1, 100, kSilentPCMU, 0, kT0 + 40 * kMs, 3, true);
  Stream("10.1.1.2:4000", 2, 100, kLoudPCMU, 8, kT0 + 40 * kMs, 3, true);
  Stream("10.1.1.9:4000", 9, 100, kLoudPCMU);  // unregistered
  t_counting = false;
  EXPECT_EQ(t_allocs, 0u);
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 102);
}

// On the packet thread, packets are applied a few packets late (the lookahead), but never after
// an operation that the packet thread makes after them, nor after the end of its batch: an
// address that moves to another call keeps the packets sent before the move, and the call
// ended on the packet thread is observed with every packet it had.
TEST_F(CorrelatorTest, PacketThreadKeepsPacketsAndOperationsInOrder) {
  corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
  corr_->AttachPacketThread();
  Stream("10.1.1.1:4000", 1, 5, kLoudPCMU);
  corr_->HandlePortsNew(Ports("call-2", {"10.1.1.1:4000"}, kB));
  Stream("10.1.1.1:4000", 2, 7, kLoudPCMU, 0, kT0 + 5 * 20 * kMs, 6);
  corr_->Poll();
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 5);
  EXPECT_EQ(Counter(m_.packets_total, With(kB, "codec", "PCMU")), 7);

  Stream("10.1.1.1:4000", 2, 3, kLoudPCMU, 0, kT0 + 12 * 20 * kMs, 13);
  ASSERT_TRUE(Finalize("call-2"));  // on the packet thread: applied at once, after the packets
  ASSERT_TRUE(media_.has_value());
  ASSERT_EQ(media_->directions.size(), 1u);
  EXPECT_EQ(media_->directions[0].packets, 10u);
  corr_->DetachPacketThread();
}

// Once a packet thread has attached, what other threads hand the correlator waits until the
// packet thread takes it (at its next packet or Poll), in the order given; Detach applies the
// rest. Finalize's answer comes on the packet thread.
TEST_F(CorrelatorTest, AnotherThreadsWorkWaitsForThePacketThreadInOrder) {
  corr_->AttachPacketThread();
  std::optional<bool> observed;
  std::thread other([&] {
    corr_->HandlePortsNew(Ports("call-1", {"10.1.1.1:4000"}, kA));
    corr_->HandleCallState(Answered("call-1", kT0 - kMs));
  });
  other.join();
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), -1);  // not applied: no series
  Stream("10.1.1.1:4000", 1, 60, kLoudPCMU);  // the first packet applies the registration
  corr_->Poll();  // the batch ends: the packets the lookahead still holds are applied
  EXPECT_EQ(Counter(m_.packets_total, With(kA, "codec", "PCMU")), 60);

  std::thread ender([&] {
    corr_->Finalize("call-1",
                    [&](const std::optional<callrecords::Media>& m) { observed = m.has_value(); });
  });
  ender.join();
  EXPECT_FALSE(observed.has_value());
  corr_->Poll();
  ASSERT_TRUE(observed.has_value());
  EXPECT_TRUE(*observed);
  EXPECT_EQ(HistOf(m_.mos, With(kA, "codec", "PCMU")).count, 1u);
  // Answered, 60 packets toward the caller and none back: one-way audio.
  EXPECT_EQ(Counter(m_.one_way_audio_calls_total, kA), 1);

  std::thread late([&] { corr_->HandlePortsNew(Ports("call-2", {"10.1.1.2:4000"}, kB)); });
  late.join();
  corr_->DetachPacketThread();
  Stream("10.1.1.2:4000", 2, 3, kLoudPCMU);  // applied by Detach, recorded without an owner
  EXPECT_EQ(Counter(m_.packets_total, With(kB, "codec", "PCMU")), 3);
}

}  // namespace
}  // namespace tavrel::calls
