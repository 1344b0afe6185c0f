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

template <typename F>
void FlowTracker::ForEachFlow(F f) const {
  if (has_first_) f(first_ssrc_, first_);
  if (!more_) return;
  for (size_t i = 0; i < more_->flows.size(); ++i) f(more_->ssrcs[i], more_->flows[i]);
}

uint64_t FlowTracker::Packets() const {
  uint64_t n = 0;
  ForEachFlow([&](uint32_t, const Flow& f) { n += f.packets; });
  return n;
}

double FlowTracker::Jitter() const {
  double worst = 0;
  ForEachFlow([&](uint32_t, const Flow& f) {
    if (f.packets < 2) return;
    worst = std::max(worst, f.jitter / static_cast<double>(f.clock_rate));
  });
  return worst;
}

FlowTracker::LossCounts FlowTracker::Losses() const {
  LossCounts c;
  uint64_t packets = 0;
  ForEachFlow([&](uint32_t, const Flow& f) {
    const int64_t e = f.max_ext_seq - f.min_ext_seq + 1;
    c.expected += e;
    c.lost += e - static_cast<int64_t>(f.packets);
    packets += f.packets;
  });
  if (packets < 2 || c.lost <= 0) c.lost = 0;
  return c;
}

double FlowTracker::LossRatio() const {
  const LossCounts c = Losses();
  if (c.lost == 0) return 0;
  return static_cast<double>(c.lost) / static_cast<double>(c.expected);
}

int64_t FlowTracker::Lost() const {
  return Losses().lost;
}

std::unordered_map<uint32_t, FlowSilenceData> FlowTracker::SilenceBySSRC() const {
  std::unordered_map<uint32_t, FlowSilenceData> out;
  ForEachFlow([&](uint32_t ssrc, const Flow& f) {
    if (f.audio_analyzed > 0) out.emplace(ssrc, FlowSilenceData{f.audio_analyzed, f.silent_pkts});
  });
  return out;
}

SilenceTotals FlowTracker::Silence() const {
  SilenceTotals t;
  ForEachFlow([&](uint32_t, const Flow& f) {
    t.analyzed += f.audio_analyzed;
    t.silent += f.silent_pkts;
    t.pre_answer_analyzed += f.pre_ansr_analyzed;
    t.pre_answer_silent += f.pre_ansr_silent;
  });
  return t;
}

void FlowTracker::Clear() {
  packets_seen_ = 0;
  has_first_ = false;
  first_ = NewFlow();
  evicted_ = 0;
  if (more_) {
    more_->ssrcs.clear();
    more_->flows.clear();
    more_->last_used.clear();
  }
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
