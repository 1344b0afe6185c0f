// G.711 expansion and the silence test of one G.711 payload.
//
// Samples are expanded through 256-entry tables built at compile time from the ITU-T G.711
// formulas, and the silence test sums exact integer squares: one table read and one add per byte
// plus a single square root, and a loud payload is decided as soon as its partial sum shows it.
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <span>

namespace tavrel::rtp {

// The 16-bit linear sample of one μ-law byte (0xFF and 0x7F give 0, 0x80 and 0x00 ±32124).
int16_t DecodePCMU(uint8_t b);
// The 16-bit linear sample of one A-law byte (magnitudes 8 to 32256).
int16_t DecodePCMA(uint8_t b);

enum class G711Law : uint8_t { kULaw, kALaw };

// True when the RMS level of the payload, as a fraction of full scale, is strictly below
// 300/32767 (about 40.8 dB below full scale). An empty payload is silent.
bool IsSilentG711(G711Law law, std::span<const uint8_t> payload);

}  // namespace tavrel::rtp
