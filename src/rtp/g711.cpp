#include "g711.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tavrel::rtp {

namespace {

constexpr int16_t ExpandULaw(uint8_t b) {
  const int inv = static_cast<uint8_t>(~b);
  const int exponent = (inv >> 4) & 0x07;
  const int mantissa = inv & 0x0F;
  const int magnitude = ((mantissa * 8 + 132) << exponent) - 132;
  return static_cast<int16_t>((inv & 0x80) != 0 ? -magnitude : magnitude);
}

constexpr int16_t ExpandALaw(uint8_t b) {
  const int x = b ^ 0x55;
  const int segment = (x >> 4) & 0x07;
  const int mantissa = x & 0x0F;
  const int magnitude = segment == 0 ? mantissa * 16 + 8 : (mantissa * 16 + 264) << (segment - 1);
  return static_cast<int16_t>((x & 0x80) != 0 ? magnitude : -magnitude);
}

struct Tables {
  std::array<int16_t, 256> sample{};
  std::array<uint32_t, 256> square{};  // sample², at most 32256² < 2^31
};

template <int16_t (*Expand)(uint8_t)>
constexpr Tables BuildTables() {
  Tables t;
  for (int i = 0; i < 256; ++i) {
    const int16_t s = Expand(static_cast<uint8_t>(i));
    t.sample[i] = s;
    t.square[i] = static_cast<uint32_t>(int32_t{s} * int32_t{s});
  }
  return t;
}

constexpr Tables kULaw = BuildTables<ExpandULaw>();
constexpr Tables kALaw = BuildTables<ExpandALaw>();

static_assert(kULaw.sample[0xFF] == 0 && kULaw.sample[0x7F] == 0);
static_assert(kULaw.sample[0x80] == 32124 && kULaw.sample[0x00] == -32124);
static_assert(kALaw.sample[0xD5] == 8 && kALaw.sample[0xAA] == 32256);

// Silence threshold on RMS / 32768, the float nearest 300/32767.
constexpr double kSilenceThreshold = 300.0 / 32767.0;
static_assert(kSilenceThreshold == 0.009155552842799158);

// A mean square that is loud beyond doubt: the exact boundary (threshold × 32768)² ≈ 90005.5
// raised by a relative 1e-9, far more than the rounding of the final test (about 1e-16) can
// move it, so deciding "loud" on it never disagrees with that test.
constexpr double kLoudMeanSquare =
    (kSilenceThreshold * 32768.0) * (kSilenceThreshold * 32768.0) * (1 + 1e-9);

constexpr size_t kChunk = 32;

// Sum of squares of the payload's samples. Every square is below 2^30 and a datagram holds at
// most 65535 samples, so the 64-bit sum is exact and converts to a double without rounding.
uint64_t SumSquares(const std::array<uint32_t, 256>& sq, std::span<const uint8_t> p) {
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  const uint8_t* b = p.data();
  size_t i = 0;
  const size_t n = p.size();
  for (; i + 4 <= n; i += 4) {
    a0 += sq[b[i]];
    a1 += sq[b[i + 1]];
    a2 += sq[b[i + 2]];
    a3 += sq[b[i + 3]];
  }
  for (; i < n; ++i) a0 += sq[b[i]];
  return a0 + a1 + a2 + a3;
}

}  // namespace

int16_t DecodePCMU(uint8_t b) {
  return kULaw.sample[b];
}
int16_t DecodePCMA(uint8_t b) {
  return kALaw.sample[b];
}

bool IsSilentG711(G711Law law, std::span<const uint8_t> payload) {
  if (payload.empty()) return true;
  const auto& sq = law == G711Law::kALaw ? kALaw.square : kULaw.square;
  const size_t n = payload.size();
  // The sum only grows, so once it passes n times the loud mean square the packet is loud,
  // whatever follows: speech is decided after a chunk or two, silence needs the whole payload.
  const double loud_bound = static_cast<double>(n) * kLoudMeanSquare;
  uint64_t total = 0;
  for (size_t i = 0; i < n; i += kChunk) {
    total += SumSquares(sq, payload.subspan(i, std::min(kChunk, n - i)));
    if (static_cast<double>(total) >= loud_bound) return false;
  }
  const double rms = std::sqrt(static_cast<double>(total) / static_cast<double>(n));
  return rms * (1.0 / 32768.0) < kSilenceThreshold;
}

}  // namespace tavrel::rtp
