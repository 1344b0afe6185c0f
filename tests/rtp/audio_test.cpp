/*
 * Checks G.711 decoding, the silence verdict on one payload and the silence counts a flow tracker
 * builds from such verdicts. The checks climb in that order: decoders against the formulas,
 * IsSilentG711 against a slow reference that calls those decoders, AnalyzeAudio and AnalyzeG711
 * against payloads of known magnitude, then FlowTracker against short packet sequences. A wrong
 * decoder would mislead the reference too, so look at decoder failures first. Each tracker
 * scenario starts from a fresh FlowTracker, because its counts accumulate over calls.
 */
#include "audio.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "g711.h"
#include "rtp/flow.h"

namespace tavrel::rtp {
namespace {

// Times here are in nanoseconds, so a 20 ms packet step is 20 * kMs = 20,000,000.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kBase = 1'700'000'000'000'000'000;

// With one repeated byte the RMS equals that byte's decoded magnitude, so the expected verdict
// follows from a single sample. The default 160 bytes are 20 ms at 8000 Hz.
std::vector<uint8_t> Filled(uint8_t b, size_t n = 160) {
  return std::vector<uint8_t>(n, b);
}

// The timestamp is tied to the sequence number, 160 units per packet (sequence 3 gives 480), so
// packets sent 20 ms apart at 8000 Hz show no jitter.
Header Hdr(uint32_t ssrc, uint16_t seq) {
  Header h;
  h.version = 2;
  h.ssrc = ssrc;
  h.sequence_number = seq;
  h.timestamp = 160u * seq;
  return h;
}

TEST(G711, ExpansionMatchesTheFormulasForEveryByte) {
  for (int i = 0; i < 256; ++i) {
    const auto b = static_cast<uint8_t>(i);
    // μ-law bytes are stored inverted. For 0xE5 the inverse is 0x1A: low bits 10, segment 1, so
    // ((10 * 8 + 132) << 1) - 132 = 292, positive because the top bit of the inverse is clear.
    const int inv = static_cast<uint8_t>(~b);
    int mu = ((((inv & 0x0F) * 8) + 132) << ((inv >> 4) & 7)) - 132;
    if (inv & 0x80) mu = -mu;
    EXPECT_EQ(DecodePCMU(b), mu) << i;

    const int x = b ^ 0x55;
    const int seg = (x >> 4) & 7;
    // Segment 0 needs its own branch, since the general one would shift by -1. For 0xC7, x is
    // 0x92: low bits 2, segment 1, so (2 * 16 + 264) << 0 = 296. Here a set top bit means
    // positive, the reverse of the μ-law test above.
    int a = seg == 0 ? (x & 0x0F) * 16 + 8 : ((x & 0x0F) * 16 + 264) << (seg - 1);
    if (!(x & 0x80)) a = -a;
    EXPECT_EQ(DecodePCMA(b), a) << i;
  }
}

TEST(G711, KnownCodes) {
  EXPECT_EQ(DecodePCMU(0xFF), 0);
  EXPECT_EQ(DecodePCMU(0x7F), 0);
  EXPECT_EQ(DecodePCMU(0x80), 32124);
  EXPECT_EQ(DecodePCMU(0x00), -32124);
  EXPECT_EQ(DecodePCMU(0xE5), 292);
  EXPECT_EQ(DecodePCMU(0xE4), 308);
  EXPECT_EQ(DecodePCMA(0xC7), 296);
  EXPECT_EQ(DecodePCMA(0xC6), 312);
  // A-law has no code for zero: its smallest magnitude is 8, and its largest is (15 * 16 + 264) <<
  // 6 = 32256. An A-law payload can therefore be quiet but not exactly zero.
  int min_a = 1 << 20, max_a = 0;
  for (int i = 0; i < 256; ++i) {
    const int m = std::abs(DecodePCMA(static_cast<uint8_t>(i)));
    min_a = std::min(min_a, m);
    max_a = std::max(max_a, m);
  }
  EXPECT_EQ(min_a, 8);
  EXPECT_EQ(max_a, 32256);
}

// The silence test written plainly: every sample squared and summed as a double.
bool ReferenceSilent(G711Law law, const std::vector<uint8_t>& p) {
  if (p.empty()) return true;
  double sum = 0;
  for (uint8_t b : p) {
    const double s = law == G711Law::kALaw ? DecodePCMA(b) : DecodePCMU(b);
    sum += s * s;
  }
  // The two scales differ, 32768 against 32767, so the limit on the RMS is about 300.009, not 300.
  // The comparison is strict. Rounding the limit to 300 would change verdicts that lie in that
  // gap.
  return std::sqrt(sum / static_cast<double>(p.size())) * (1.0 / 32768.0) < 300.0 / 32767.0;
}

TEST(G711, SilenceMatchesThePlainComputationNearTheThreshold) {
  // Bytes around magnitude 300 in both laws, with rare loud and zero samples, so the mean
  // square of most payloads lands close to the boundary and the early "loud" exit is tried
  // at every chunk position.
  const std::vector<uint8_t> u_bytes = {0xE5, 0xE4, 0xE6, 0xE3, 0x65, 0x64, 0xFF, 0x80, 0xEF};
  const std::vector<uint8_t> a_bytes = {0xC7, 0xC6, 0xC4, 0xC5, 0x47, 0x46, 0xD5, 0xAA, 0xC0};
  // The fixed seed makes each run draw the same payloads, so a round number printed on failure can
  // be reproduced.
  std::mt19937 rng(7);
  int silent = 0, loud = 0;
  for (int round = 0; round < 20000; ++round) {
    const auto law = round % 2 ? G711Law::kALaw : G711Law::kULaw;
    const auto& bytes = law == G711Law::kALaw ? a_bytes : u_bytes;
    // The lengths lie below, on and above multiples of 32, so both full and partly filled blocks
    // of that size occur, down to a single sample.
    const size_t n = std::vector<size_t>{1, 2, 31, 32, 33, 64, 160, 161, 320}[rng() % 9];
    std::vector<uint8_t> p(n);
    for (auto& b : p) {
      const uint32_t r = rng() % 1000;
      // Out of 1000 draws about 2 take the full-scale byte, 18 the quietest one, 10 the last
      // entry, and the rest one of the first six, whose magnitudes run from 264 to 324. A single
      // full-scale sample makes even 320 samples loud: 32124 / sqrt(320) is about 1796.
      b = r < 2 ? bytes[7] : r < 20 ? bytes[6] : r < 30 ? bytes[8] : bytes[r % 6];
    }
    const bool want = ReferenceSilent(law, p);
    ASSERT_EQ(IsSilentG711(law, p), want) << "round " << round << " n " << n;
    (want ? silent : loud)++;
  }
  // Both outcomes were exercised many times.
  EXPECT_GT(silent, 2000);
  EXPECT_GT(loud, 2000);
}

TEST(AnalyzeAudio, SilenceBoundaries) {
  struct Case {
    const char* name;
    std::string codec;
    std::vector<uint8_t> payload;
    bool silent, analyzed;
  };
  std::vector<uint8_t> mixed = Filled(0xFF);
  mixed[0] = 0x80;  // one full-scale sample among zeros: RMS 32124/sqrt(160) ≈ 2540, loud
  const std::vector<Case> cases = {
      {"PCMU digital silence", "PCMU", Filled(0xFF), true, true},
      {"PCMU magnitude 292", "PCMU", Filled(0xE5), true, true},
      {"PCMU magnitude 308", "PCMU", Filled(0xE4), false, true},
      {"PCMU negative 308", "PCMU", Filled(0x64), false, true},
      {"PCMA magnitude 296", "PCMA", Filled(0xC7), true, true},
      {"PCMA magnitude 312", "PCMA", Filled(0xC6), false, true},
      {"PCMA negative 312", "PCMA", Filled(0x46), false, true},
      {"PCMA empty", "PCMA", {}, true, true},
      {"PCMU empty", "PCMU", {}, true, true},
      {"PCMU one loud sample", "PCMU", mixed, false, true},
      {"PCMU one byte", "PCMU", {0xE4}, false, true},
      {"lower-case pcma uses A-law", "pcma", Filled(0xC6), false, true},
      // 0xC6 as μ-law is magnitude 1884 (loud); 0xE5 as A-law is 1.2k (loud): the law matters.
      {"lower-case pcmu uses mu-law", "pcmu", Filled(0xE5), true, true},
      {"mixed case", "PcMa", Filled(0xC7), true, true},
      {"CN is silent", "CN", Filled(0x80), true, true},
      {"comfort-noise any case", "Comfort-Noise", Filled(0x80), true, true},
      {"G729 not analysed", "G729", Filled(0xFF), false, false},
      {"unknown not analysed", "unknown", Filled(0xFF), false, false},
      {"opus not analysed", "opus", Filled(0xFF), false, false},
      {"telephone-event", "telephone-event", Filled(0xFF), false, false},
      {"empty name", "", Filled(0xFF), false, false},
      {"prefix only", "PCM", Filled(0xFF), false, false},
      {"longer name", "PCMUX", Filled(0xFF), false, false},
      {"dotless i and long s upper-case",
       "COMFORT-NO\xC4\xB1\xC5\xBF"
       "E",
       {},
       true,
       true},
      {"invalid UTF-8", "PCM\xFF", {}, false, false},
  };
  for (const auto& c : cases) {
    const AudioVerdict v = AnalyzeAudio(c.codec, c.payload);
    EXPECT_EQ(v.silent, c.silent) << c.name;
    EXPECT_EQ(v.analyzed, c.analyzed) << c.name;
  }
}

TEST(AnalyzeG711, LawFollowsTheName) {
  EXPECT_FALSE(AnalyzeG711("PCMA", Filled(0xC6)));
  EXPECT_TRUE(AnalyzeG711("PCMU", Filled(0xE5)));
  // μ-law 0xC7 is magnitude 1884; A-law 0xC7 is 296.
  EXPECT_TRUE(AnalyzeG711("pcma", Filled(0xC7)));
  // 0xC7 is silent in A-law and loud in μ-law, so the false result shows that a name other than
  // PCMA is decoded as μ-law.
  EXPECT_FALSE(AnalyzeG711("anything else", Filled(0xC7)));
}

TEST(UpdateAudio, CountsOverallAndPreAnswer) {
  struct Case {
    const char* name;
    int64_t answered;
    int64_t arrival;
    bool want_pre;
  };
  // An answer time of 0 stands for a call not yet answered. Otherwise only an arrival strictly
  // before the answer counts as pre-answer.
  const std::vector<Case> cases = {
      {"not answered counts as pre-answer", 0, kBase, true},
      {"before the answer", kBase + 1, kBase, true},
      {"exactly at the answer", kBase, kBase, false},
      {"after the answer", kBase - 1, kBase, false},
  };
  for (const auto& c : cases) {
    FlowTracker ft;
    const AudioResult r =
        ft.UpdateAudio(Filled(0xFF), c.arrival, 8000, "PCMU", c.answered, Hdr(1, 1));
    EXPECT_TRUE(r.analyzed) << c.name;
    EXPECT_TRUE(r.silent) << c.name;
    const SilenceTotals s = ft.Silence();
    EXPECT_EQ(s.analyzed, 1u) << c.name;
    EXPECT_EQ(s.pre_answer_analyzed, c.want_pre ? 1u : 0u) << c.name;
    EXPECT_EQ(s.Ratio(), 1.0) << c.name;
    // With no pre-answer packets the ratio reads 0 rather than the result of 0 / 0.
    EXPECT_EQ(s.PreAnswerRatio(), c.want_pre ? 1.0 : 0.0) << c.name;
  }
}

TEST(UpdateAudio, PreAnswerIsASubsetOfOverall) {
  FlowTracker ft;
  const int64_t answer = kBase + 100 * kMs;
  // 5 silent packets before the answer, then 10 loud and 5 silent after.
  for (uint16_t i = 0; i < 20; ++i) {
    // Packet 5 arrives at 5 * 20 = 100 ms, exactly the answer time, so it already counts as
    // answered. Packets 0 to 4 and 15 to 19 are silent: 10 of 20 overall, 5 of 5 before the
    // answer.
    const bool loud = i >= 5 && i < 15;
    ft.UpdateAudio(Filled(loud ? 0x80 : 0xFF), kBase + 20 * kMs * i, 8000, "PCMU", answer,
                   Hdr(9, i));
  }
  EXPECT_DOUBLE_EQ(ft.Silence().Ratio(), 10.0 / 20.0);
  EXPECT_DOUBLE_EQ(ft.Silence().PreAnswerRatio(), 1.0);
  const auto by = ft.SilenceBySSRC();
  ASSERT_EQ(by.size(), 1u);
  EXPECT_EQ(by.at(9), (FlowSilenceData{20, 10}));
}

TEST(UpdateAudio, UnanalysedCodecsStillAdvanceTheFlow) {
  for (const char* codec : {"G729", "unknown", "opus", "telephone-event"}) {
    FlowTracker ft;
    for (uint16_t i = 0; i < 3; ++i) {
      // Arrivals 30 ms apart are 240 units at 8000 Hz while timestamps advance 160, so the jitter
      // must rise above zero even though the audio is not analysed.
      const AudioResult r =
          ft.UpdateAudio(Filled(0xFF, 20), kBase + 30 * kMs * i, 8000, codec, 0, Hdr(4, i));
      EXPECT_FALSE(r.analyzed) << codec;
      EXPECT_FALSE(r.silent) << codec;
    }
    EXPECT_EQ(ft.Packets(), 3u) << codec;
    EXPECT_GT(ft.Jitter(), 0) << codec;
    const SilenceTotals s = ft.Silence();
    EXPECT_EQ(s.analyzed, 0u) << codec;
    EXPECT_EQ(s.pre_answer_analyzed, 0u) << codec;
    EXPECT_EQ(s.Ratio(), 0) << codec;
    EXPECT_EQ(s.PreAnswerRatio(), 0) << codec;
    EXPECT_TRUE(ft.SilenceBySSRC().empty()) << codec;
  }
}

TEST(UpdateAudio, TwoFlowsRatioAndBySSRC) {
  FlowTracker ft;
  for (uint16_t i = 0; i < 100; ++i) {
    // The flows mirror each other: 95 silent of 100 in μ-law and 5 of 100 in A-law, where 0xD5
    // decodes to 8 and 0xAA to 32256. Together that is 100 / 200, and a mix-up of SSRCs or laws
    // would show in the per-SSRC counts.
    ft.UpdateAudio(Filled(i < 95 ? 0xFF : 0x80), kBase + 20 * kMs * i, 8000, "PCMU", 0, Hdr(1, i));
    ft.UpdateAudio(Filled(i < 5 ? 0xD5 : 0xAA), kBase + 20 * kMs * i, 8000, "PCMA", 0, Hdr(2, i));
  }
  // An SSRC never analysed is absent from the per-SSRC view.
  ft.UpdateAudio(Filled(0xFF), kBase, 8000, "G729", 0, Hdr(3, 0));
  EXPECT_DOUBLE_EQ(ft.Silence().Ratio(), 0.5);
  const auto by = ft.SilenceBySSRC();
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by.at(1), (FlowSilenceData{100, 95}));
  EXPECT_EQ(by.at(2), (FlowSilenceData{100, 5}));
  // The G729 packet counts here although it is missing from the silence figures: 100 + 100 + 1.
  EXPECT_EQ(ft.Packets(), 201u);
}

}  // namespace
}  // namespace tavrel::rtp
