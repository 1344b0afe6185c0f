/*
 * Turns a codec name and loss ratio into an opinion score: CalcMOS looks up the codec's
 * impairment, raises it for loss, subtracts it from a base rating of 93.2, and MOSFromR maps the
 * result onto the score.
 */
#include "rtp/mos.h"

#include <array>

#include "audio.h"

namespace tavrel::rtp {

namespace {

struct CodecRow {
  std::string_view name;  // upper case
  CodecImpairment imp;
};

constexpr std::array<CodecRow, 13> kCodecs{{
    {"PCMU", {0, 25}},
    {"PCMA", {0, 25}},
    {"CN", {0, 25}},
    {"COMFORT-NOISE", {0, 25}},
    {"G722", {2, 20}},
    {"G723", {15, 16}},
    {"G726", {2, 25}},
    {"G726-32", {2, 25}},
    {"G726-24", {7, 25}},
    {"G728", {1, 20}},
    {"G729", {11, 19}},
    {"G729A", {11, 19}},
    {"GSM", {20, 16}},
}};

constexpr CodecImpairment kOtherCodec{10, 25};

}  // namespace

CodecImpairment CodecParams(std::string_view name) {
  for (const auto& row : kCodecs) {
    if (UpperEquals(name, row.name)) return row.imp;
  }
  return kOtherCodec;
}

double MOSFromR(double r) {
  if (r <= 0) return 1;
  if (r >= 100) return 4.5;
  const double mos = 1 + 0.035 * r + 7e-6 * r * (r - 60) * (100 - r);
  // The cubic dips below 1 for small ratings: r = 5 gives about 0.992.
  if (mos < 1) return 1;
  if (mos > 4.5) return 4.5;
  return mos;
}

double CalcMOS(std::string_view name, double loss_ratio) {
  const CodecImpairment c = CodecParams(name);
  const double ppl = loss_ratio * 100;
  // PCMU at 1% loss gives 95 * 1 / 26, about 3.65, so R is about 89.5 and the score about 4.33.
  // Every bpl in use is positive, so zero loss does not divide by zero.
  const double ie_eff = c.ie + (95 - c.ie) * ppl / (ppl + c.bpl);
  return MOSFromR(93.2 - ie_eff);
}

}  // namespace tavrel::rtp
