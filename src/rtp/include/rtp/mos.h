// Mean opinion score from codec and packet loss: a reduced ITU-T G.107 E-model with no delay
// impairment and no advantage factor. Pure functions; safe on any thread.
#pragma once

#include <string_view>

namespace tavrel::rtp {

struct CodecImpairment {
  double ie = 0;   // equipment impairment factor
  double bpl = 0;  // packet-loss robustness factor
};

// Impairment of an encoding name matched after upper-casing; names outside the table (and
// "unknown") get Ie 10, Bpl 25.
CodecImpairment CodecParams(std::string_view name);

// MOS of a rating factor R, clamped to [1, 4.5].
double MOSFromR(double r);

// MOS of a call with the given codec and loss ratio (0 to 1); between 1 and 4.5.
double CalcMOS(std::string_view name, double loss_ratio);

}  // namespace tavrel::rtp
