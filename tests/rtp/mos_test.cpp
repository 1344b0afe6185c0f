/*
 * Checks the speech quality estimate in three parts: the score for a codec name and loss fraction,
 * the impairment table behind it, and the clamped conversion from R to a score.
 */
#include "rtp/mos.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::rtp {
namespace {

TEST(CalcMOS, ReferenceValues) {
  struct Case {
    std::string codec;
    double loss;
    double want;
  };
  // Unclamped conversion, so it serves only for R values whose score lies within 1 to 4.5. Loss is
  // a fraction, but the formula works in percent: PCMU at loss 1 gives 93.2 - 95 * 100 / (100 +
  // 25) = 17.2.
  const auto mos = [](double r) { return 1 + 0.035 * r + 7e-6 * r * (r - 60) * (100 - r); };
  const std::vector<Case> cases = {
      {"PCMU", 0, mos(93.2)},     {"pcmu", 0, mos(93.2)},
      {"PCMA", 0, mos(93.2)},     {"unknown", 0, mos(83.2)},
      {"opus", 0, mos(83.2)},     {"G729", 0, mos(82.2)},
      {"G729", 0.01, mos(78.0)},  // Ie,eff = 11 + 84 * 1 / 20 = 15.2
      {"g729a", 0.01, mos(78.0)}, {"PCMU", 1, mos(17.2)},
      {"GSM", 0, mos(73.2)},      {"G723", 0, mos(78.2)},
      {"G726-24", 0, mos(86.2)},  {"G722", 0.05, mos(93.2 - (2 + 93.0 * 5 / 25))},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(CalcMOS(c.codec, c.loss), c.want, 1e-12) << c.codec << " " << c.loss;
  }
  EXPECT_NEAR(CalcMOS("PCMU", 0), 4.409, 5e-4);
  EXPECT_NEAR(CalcMOS("unknown", 0), 4.14, 5e-3);
  EXPECT_NEAR(CalcMOS("G729", 0), 4.10, 5e-3);
  EXPECT_NEAR(CalcMOS("G729", 0.01), 3.946, 5e-4);
  EXPECT_NEAR(CalcMOS("PCMU", 1), 1.175, 5e-4);
}

TEST(CodecParams, Table) {
  struct Case {
    std::string name;
    double ie, bpl;
  };
  // Names outside the table, such as G726-40 or an empty one, get the same 10 and 25 as "unknown".
  const std::vector<Case> cases = {
      {"PCMU", 0, 25},    {"PCMA", 0, 25},     {"CN", 0, 25},       {"comfort-noise", 0, 25},
      {"G722", 2, 20},    {"G723", 15, 16},    {"G726", 2, 25},     {"G726-32", 2, 25},
      {"G726-24", 7, 25}, {"G728", 1, 20},     {"G729", 11, 19},    {"G729A", 11, 19},
      {"gsm", 20, 16},    {"unknown", 10, 25}, {"G726-40", 10, 25}, {"", 10, 25},
  };
  for (const auto& c : cases) {
    const CodecImpairment p = CodecParams(c.name);
    EXPECT_EQ(p.ie, c.ie) << c.name;
    EXPECT_EQ(p.bpl, c.bpl) << c.name;
  }
}

TEST(MOSFromR, ClampsToRange) {
  EXPECT_EQ(MOSFromR(-5), 1);
  EXPECT_EQ(MOSFromR(0), 1);
  EXPECT_EQ(MOSFromR(100), 4.5);
  EXPECT_EQ(MOSFromR(250), 4.5);
  // The lower clamp matters above zero as well: at R = 1 the bare polynomial gives about 0.994.
  EXPECT_GE(MOSFromR(1), 1);
  for (double r = 0; r <= 100; r += 0.5) {
    const double m = MOSFromR(r);
    EXPECT_GE(m, 1) << r;
    EXPECT_LE(m, 4.5) << r;
  }
}

}  // namespace
}  // namespace tavrel::rtp
