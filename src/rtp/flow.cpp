#include "rtp/flow.h"

#include <cmath>
#include <limits>

namespace tavrel::rtp {

namespace {

constexpr uint32_t kDefaultClockRate = 8000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// (deltaNS * rate) / 1e9 truncated toward zero, exact for every input. The product can exceed
// 64 bits for hostile gaps and clock rates, so it is split into whole seconds and the rest; the
// rare result beyond the int64 range saturates instead of wrapping.
int64_t nanosToUnits(int64_t deltaNS, uint32_t rate) {
  const int64_t secs = deltaNS / kNanosPerSecond;  // same sign as deltaNS
  const int64_t rest = deltaNS % kNanosPerSecond;  // |rest| < 1e9, so rest * rate fits
  const int64_t restUnits = rest * int64_t{rate} / kNanosPerSecond;
  int64_t whole = 0;
  int64_t sum = 0;
  if (__builtin_mul_overflow(secs, int64_t{rate}, &whole) ||
      __builtin_add_overflow(whole, restUnits, &sum)) {
    return deltaNS < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return sum;
}

}  // namespace

Flow newFlow() {
  return Flow{};
}

void update(Flow& f, int64_t arrivalNS, uint32_t clockRate, const Header& h) {
  if (f.first) {
    f.FirstSeq = h.SequenceNumber;
    f.lastRecvNS = arrivalNS;
    f.lastTS = h.Timestamp;
    f.clockRate = clockRate == 0 ? kDefaultClockRate : clockRate;
    f.first = false;
  } else {
    // Wrapping difference of the arrivals, as two's complement: a backwards clock is negative.
    const auto deltaNS = static_cast<int64_t>(static_cast<uint64_t>(arrivalNS) -
                                              static_cast<uint64_t>(f.lastRecvNS));
    const int64_t arrival = nanosToUnits(deltaNS, f.clockRate);
    const auto ts = static_cast<int32_t>(h.Timestamp - f.lastTS);
    // Both terms are far inside a double's exact range for any real stream; the subtraction
    // is done in doubles so saturated values cannot overflow.
    const double d = static_cast<double>(arrival) - static_cast<double>(ts);
    f.jitter += (std::fabs(d) - f.jitter) / 16.0;
    f.lastRecvNS = arrivalNS;
    f.lastTS = h.Timestamp;
  }
  f.LastSeq = h.SequenceNumber;
  ++f.Packets;
}

std::unique_ptr<FlowTracker> NewFlowTracker() {
  return std::make_unique<FlowTracker>();
}

uint64_t FlowTracker::Packets() const {
  std::lock_guard lock(mu);
  uint64_t n = 0;
  for (const Flow& f : flows) n += f.Packets;
  return n;
}

const Flow* FlowTracker::busiestLocked(bool needJitter) const {
  const Flow* best = nullptr;
  uint32_t bestSSRC = 0;
  for (size_t i = 0; i < flows.size(); ++i) {
    const Flow& f = flows[i];
    const uint32_t ssrc = ssrcs[i];
    if (needJitter && (f.Packets < 2 || f.clockRate == 0)) continue;
    if (best == nullptr || f.Packets > best->Packets ||
        (f.Packets == best->Packets && ssrc < bestSSRC)) {
      best = &f;
      bestSSRC = ssrc;
    }
  }
  return best;
}

double FlowTracker::Jitter() const {
  std::lock_guard lock(mu);
  const Flow* f = busiestLocked(true);
  if (f == nullptr) return 0;
  return f->jitter / static_cast<double>(f->clockRate);
}

double FlowTracker::LossRatio() const {
  std::lock_guard lock(mu);
  const Flow* f = busiestLocked(false);
  if (f == nullptr || f->Packets < 2) return 0;
  const uint16_t span = static_cast<uint16_t>(f->LastSeq - f->FirstSeq);
  const double expected = static_cast<double>(span) + 1;
  const double loss = 1 - static_cast<double>(f->Packets) / expected;
  return loss < 0 ? 0 : loss;
}

}  // namespace tavrel::rtp
