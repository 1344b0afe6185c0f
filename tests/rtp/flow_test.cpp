#include "rtp/flow.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::rtp {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kBase = 1'700'000'000'000'000'000;  // an arbitrary capture instant

Header Hdr(uint32_t ssrc, uint16_t seq, uint32_t ts) {
  Header h;
  h.version = 2;
  h.ssrc = ssrc;
  h.sequence_number = seq;
  h.timestamp = ts;
  h.payload_type = 0;
  return h;
}

// Feeds one flow through the tracker with an encoding the audio side ignores.
void Feed(FlowTracker& ft, uint32_t ssrc, uint16_t seq, uint32_t ts, int64_t at,
          uint32_t rate = 8000) {
  ft.UpdateAudio({}, at, rate, "opus", 0, Hdr(ssrc, seq, ts));
}

TEST(FlowUpdate, FirstPacketFixesStateAndDefaultsClockRate) {
  Flow f = NewFlow();
  EXPECT_TRUE(f.first);
  Update(f, kBase, 0, Hdr(1, 100, 5000));
  EXPECT_FALSE(f.first);
  EXPECT_EQ(f.min_ext_seq, 100);
  EXPECT_EQ(f.max_ext_seq, 100);
  EXPECT_EQ(f.packets, 1u);
  EXPECT_EQ(f.clock_rate, 8000u);
  EXPECT_EQ(f.last_ts, 5000u);
  EXPECT_EQ(f.last_recv_ns, kBase);
  EXPECT_EQ(f.jitter, 0);
}

TEST(FlowUpdate, LaterClockRateIsIgnored) {
  Flow f = NewFlow();
  Update(f, kBase, 8000, Hdr(1, 1, 0));
  // 30 ms late at 8000 Hz is D = 80; computed at 48000 Hz it would be D = 1280.
  Update(f, kBase + 30 * kMs, 48000, Hdr(1, 2, 160));
  EXPECT_EQ(f.clock_rate, 8000u);
  EXPECT_DOUBLE_EQ(f.jitter, 5.0);
}

TEST(FlowUpdate, SteadyStreamHasNoJitterAndLateOneGivesOneSixteenth) {
  FlowTracker ft;
  for (int i = 0; i < 50; ++i)
    Feed(ft, 7, static_cast<uint16_t>(i), 160u * i, kBase + 20 * kMs * i);
  EXPECT_EQ(ft.Jitter(), 0);
  // Next packet 30 ms after the previous, timestamp 160 ahead: D = 80, jitter = 80/16 = 5.
  Feed(ft, 7, 50, 160u * 50, kBase + 20 * kMs * 49 + 30 * kMs);
  EXPECT_DOUBLE_EQ(ft.Jitter(), 5.0 / 8000.0);
  EXPECT_DOUBLE_EQ(ft.Jitter(), 0.000625);
}

TEST(FlowUpdate, ArrivalTruncatesTowardZeroAndTimestampWraps) {
  struct Case {
    const char* name;
    int64_t gap_ns;
    uint32_t ts0, ts1;
    double want_jitter;
  };
  const std::vector<Case> cases = {
      // 20.0999 ms at 8000 Hz is 160.8 units, truncated to 160: D = 0.
      {"truncates", 20'099'900, 0, 160, 0},
      // Arrival 1 ms before the previous: -8 units, truncated toward zero; ts +160: D = -168.
      {"backwards clock", -1 * kMs, 0, 160, 168.0 / 16},
      // Timestamp wrapping past 2^32 is still +160.
      {"timestamp wrap", 20 * kMs, 0xFFFFFFB0u, 0x50u, 0},
      // A timestamp that went back 160 reads as -160: D = 160 + 160.
      {"timestamp back", 20 * kMs, 1000, 840, 320.0 / 16},
  };
  for (const auto& c : cases) {
    Flow f = NewFlow();
    Update(f, kBase, 8000, Hdr(1, 1, c.ts0));
    Update(f, kBase + c.gap_ns, 8000, Hdr(1, 2, c.ts1));
    EXPECT_DOUBLE_EQ(f.jitter, c.want_jitter) << c.name;
  }
}

TEST(FlowUpdate, HugeGapsAndClockRatesStayFinite) {
  Flow f = NewFlow();
  Update(f, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint32_t>::max(),
         Hdr(1, 1, 0));
  Update(f, std::numeric_limits<int64_t>::max(), 0, Hdr(1, 2, 0));
  EXPECT_TRUE(std::isfinite(f.jitter));
  EXPECT_GT(f.jitter, 0);
  Update(f, std::numeric_limits<int64_t>::min(), 0, Hdr(1, 3, 0));
  EXPECT_TRUE(std::isfinite(f.jitter));
}

TEST(FlowTrackerLoss, SequencePatterns) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    double want;
  };
  const std::vector<Case> cases = {
      {"wraps around", {65534, 65535, 0, 1}, 0},
      {"one lost", {1, 2, 4, 5}, 0.2},
      {"duplicate", {1, 2, 2, 3}, 0},
      {"single packet", {9}, 0},
      {"half lost", {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}, 0.4736842105263158},
      // Expected runs from the lowest sequence number seen, not from the first to arrive.
      {"first packet arrives last", {2, 3, 4, 5, 6, 7, 8, 9, 1}, 0},
      {"reordered across the wrap", {0, 65535, 1, 2}, 0},
      {"one lost after a wrap", {65534, 65535, 1, 2}, 0.2},
  };
  for (const auto& c : cases) {
    FlowTracker ft;
    for (size_t i = 0; i < c.seqs.size(); ++i) {
      Feed(ft, 42, c.seqs[i], 160u * i, kBase + 20 * kMs * static_cast<int64_t>(i));
    }
    EXPECT_NEAR(ft.LossRatio(), c.want, 1e-15) << c.name;
    EXPECT_EQ(ft.Packets(), c.seqs.size()) << c.name;
  }
}

TEST(FlowTrackerLoss, DuplicatesClampAtZero) {
  FlowTracker ft;
  // Expected 2 (10 to 11) but 3 packets: a negative loss reads 0.
  Feed(ft, 1, 10, 0, kBase);
  Feed(ft, 1, 11, 160, kBase + 20 * kMs);
  Feed(ft, 1, 11, 160, kBase + 21 * kMs);
  EXPECT_EQ(ft.LossRatio(), 0);
}

TEST(FlowTracker, EmptyAndSinglePacket) {
  FlowTracker empty;
  EXPECT_EQ(empty.Packets(), 0u);
  EXPECT_EQ(empty.Jitter(), 0);
  EXPECT_EQ(empty.LossRatio(), 0);

  FlowTracker one;
  Feed(one, 5, 1, 0, kBase);
  EXPECT_EQ(one.Packets(), 1u);
  EXPECT_EQ(one.Jitter(), 0);
  EXPECT_EQ(one.LossRatio(), 0);
}

// The streams of one direction (a re-INVITE, a transfer) add up: loss is lost over expected
// summed over them, jitter the largest.
TEST(FlowTracker, SeveralSSRCsAddUp) {
  FlowTracker ft;
  // SSRC 1: 4 packets of 5, one lost (seq 3), steady timing.
  const uint16_t seq_a[] = {1, 2, 4, 5};
  for (int i = 0; i < 4; ++i) Feed(ft, 1, seq_a[i], 160u * seq_a[i], kBase + 20 * kMs * seq_a[i]);
  // SSRC 2: 4 packets of 5, one lost (seq 102), the second 10 ms late.
  const uint16_t seq_b[] = {100, 101, 103, 104};
  const int64_t late[] = {0, 10, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const uint16_t n = seq_b[i] - 100;
    Feed(ft, 2, seq_b[i], 160u * n, kBase + 20 * kMs * n + late[i] * kMs);
  }
  EXPECT_EQ(ft.Packets(), 8u);
  EXPECT_DOUBLE_EQ(ft.LossRatio(), 2.0 / 10.0);
  // SSRC 2 by hand (RFC 3550 A.8, J += (|D| - J) / 16, D in timestamp units): 80 late gives
  // J = 5, 80 early then gives J = 5 + (80 - 5) / 16 = 9.6875; the steady last step keeps D = 0:
  // J = 9.6875 - 9.6875 / 16 = 9.08203125 units at 8000 Hz.
  EXPECT_DOUBLE_EQ(ft.Jitter(), 9.08203125 / 8000);
}

TEST(FlowTracker, FirstPacketClockRateZeroComputesWith8000) {
  FlowTracker ft;
  Feed(ft, 3, 1, 0, kBase, 0);
  Feed(ft, 3, 2, 160, kBase + 30 * kMs, 0);
  EXPECT_DOUBLE_EQ(ft.Jitter(), 0.000625);
}

// Beyond the bound a new SSRC replaces the stream seen least recently, so a flood of stray
// SSRCs cannot push the live stream out of the figures.
TEST(FlowTracker, SSRCCountIsBoundedAndTheLeastRecentGoesFirst) {
  FlowTracker ft;
  const uint32_t live = 7;
  uint16_t live_seq = 0;
  for (uint32_t s = 1000; s < 1000 + 3 * FlowTracker::kMaxFlows; ++s) {
    ft.UpdateAudio({}, kBase, 8000, "CN", 0, Hdr(s, 1, 0));
    ft.UpdateAudio({}, kBase, 8000, "CN", 0, Hdr(live, live_seq, 160u * live_seq));
    ++live_seq;
  }
  EXPECT_EQ(ft.SilenceBySSRC().size(), FlowTracker::kMaxFlows);
  EXPECT_EQ(ft.FlowsEvicted(), 3 * FlowTracker::kMaxFlows - (FlowTracker::kMaxFlows - 1));
  // The live stream kept every packet: it was never the least recent.
  EXPECT_EQ(ft.SilenceBySSRC().at(live).analyzed, live_seq);
}

}  // namespace
}  // namespace tavrel::rtp
