#include "rtp/flow.h"

#include <cmath>
#include <limits>

namespace tavrel::rtp {

namespace {

constexpr uint32_t kDefaultClockRate = 8000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// (delta_ns * rate) / 1e9 truncated toward zero, exact for every input. The product can exceed
// 64 bits for hostile gaps and clock rates, so it is split into whole seconds and the rest; the
// rare result beyond the int64 range saturates instead of wrapping.
int64_t NanosToUnits(int64_t delta_ns, uint32_t rate) {
  const int64_t secs = delta_ns / kNanosPerSecond;  // same sign as delta_ns
  const int64_t rest = delta_ns % kNanosPerSecond;  // |rest| < 1e9, so rest * rate fits
  const int64_t rest_units = rest * int64_t{rate} / kNanosPerSecond;
  int64_t whole = 0;
  int64_t sum = 0;
  if (__builtin_mul_overflow(secs, int64_t{rate}, &whole) ||
      __builtin_add_overflow(whole, rest_units, &sum)) {
    return delta_ns < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return sum;
}

}  // namespace

Flow NewFlow() {
  return Flow{};
}

void Update(Flow& f, int64_t arrival_ns, uint32_t clock_rate, const Header& h) {
  if (f.first) {
    f.first_seq = h.sequence_number;
    f.last_recv_ns = arrival_ns;
    f.last_ts = h.timestamp;
    f.clock_rate = clock_rate == 0 ? kDefaultClockRate : clock_rate;
    f.first = false;
  } else {
    // Wrapping difference of the arrivals, as two's complement: a backwards clock is negative.
    const auto delta_ns = static_cast<int64_t>(static_cast<uint64_t>(arrival_ns) -
                                               static_cast<uint64_t>(f.last_recv_ns));
    const int64_t arrival = NanosToUnits(delta_ns, f.clock_rate);
    const auto ts = static_cast<int32_t>(h.timestamp - f.last_ts);
    // Both terms are far inside a double's exact range for any real stream; the subtraction
    // is done in doubles so saturated values cannot overflow.
    const double d = static_cast<double>(arrival) - static_cast<double>(ts);
    f.jitter += (std::fabs(d) - f.jitter) / 16.0;
    f.last_recv_ns = arrival_ns;
    f.last_ts = h.timestamp;
  }
  f.last_seq = h.sequence_number;
  ++f.packets;
}

std::unique_ptr<FlowTracker> NewFlowTracker() {
  return std::make_unique<FlowTracker>();
}

uint64_t FlowTracker::Packets() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const Flow& f : flows_) n += f.packets;
  return n;
}

const Flow* FlowTracker::BusiestLocked(bool need_jitter) const {
  const Flow* best = nullptr;
  uint32_t best_ssrc = 0;
  for (size_t i = 0; i < flows_.size(); ++i) {
    const Flow& f = flows_[i];
    const uint32_t ssrc = ssrcs_[i];
    if (need_jitter && (f.packets < 2 || f.clock_rate == 0)) continue;
    if (best == nullptr || f.packets > best->packets ||
        (f.packets == best->packets && ssrc < best_ssrc)) {
      best = &f;
      best_ssrc = ssrc;
    }
  }
  return best;
}

double FlowTracker::Jitter() const {
  std::lock_guard lock(mu_);
  const Flow* f = BusiestLocked(true);
  if (f == nullptr) return 0;
  return f->jitter / static_cast<double>(f->clock_rate);
}

double FlowTracker::LossRatio() const {
  std::lock_guard lock(mu_);
  const Flow* f = BusiestLocked(false);
  if (f == nullptr || f->packets < 2) return 0;
  const uint16_t span = static_cast<uint16_t>(f->last_seq - f->first_seq);
  const double expected = static_cast<double>(span) + 1;
  const double loss = 1 - static_cast<double>(f->packets) / expected;
  return loss < 0 ? 0 : loss;
}

}  // namespace tavrel::rtp
