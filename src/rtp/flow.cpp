#include "rtp/flow.h"

#include <algorithm>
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
    f.min_ext_seq = f.max_ext_seq = h.sequence_number;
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
    // The sequence number nearest the highest so far, in the cycle above or below as needed.
    const auto step =
        static_cast<int16_t>(h.sequence_number - static_cast<uint16_t>(f.max_ext_seq));
    const int64_t ext = f.max_ext_seq + step;
    f.max_ext_seq = std::max(f.max_ext_seq, ext);
    f.min_ext_seq = std::min(f.min_ext_seq, ext);
  }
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

double FlowTracker::Jitter() const {
  std::lock_guard lock(mu_);
  double worst = 0;
  for (const Flow& f : flows_) {
    if (f.packets < 2) continue;
    worst = std::max(worst, f.jitter / static_cast<double>(f.clock_rate));
  }
  return worst;
}

double FlowTracker::LossRatio() const {
  std::lock_guard lock(mu_);
  int64_t expected = 0, lost = 0;
  uint64_t packets = 0;
  for (const Flow& f : flows_) {
    const int64_t e = f.max_ext_seq - f.min_ext_seq + 1;
    expected += e;
    lost += e - static_cast<int64_t>(f.packets);
    packets += f.packets;
  }
  if (packets < 2 || lost <= 0) return 0;
  return static_cast<double>(lost) / static_cast<double>(expected);
}

uint64_t FlowTracker::FlowsEvicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

double SilenceTotals::Ratio() const {
  return analyzed == 0 ? 0 : static_cast<double>(silent) / static_cast<double>(analyzed);
}

double SilenceTotals::PreAnswerRatio() const {
  return pre_answer_analyzed == 0
             ? 0
             : static_cast<double>(pre_answer_silent) / static_cast<double>(pre_answer_analyzed);
}

SilenceTotals& SilenceTotals::operator+=(const SilenceTotals& o) {
  analyzed += o.analyzed;
  silent += o.silent;
  pre_answer_analyzed += o.pre_answer_analyzed;
  pre_answer_silent += o.pre_answer_silent;
  return *this;
}

}  // namespace tavrel::rtp
