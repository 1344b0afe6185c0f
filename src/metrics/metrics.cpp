#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "process_collector.h"
#include "runtime_collector.h"

namespace tavrel::metrics {
namespace {

constexpr std::string_view kSrc = "src_ip";
constexpr std::string_view kDst = "dst_ip";
constexpr std::string_view kFrom = "from_domain";
constexpr std::string_view kTo = "to_domain";

template <typename... Extra>
constexpr auto CallLabels(Extra... extra) {
  return std::array<std::string_view, kCallLabels + sizeof...(Extra)>{kSrc, kDst, kFrom, kTo,
                                                                      extra...};
}

SeriesOptions<prometheus::Histogram> Buckets(std::vector<double> b) {
  return {std::move(b)};
}

SeriesOptions<ExemplarHistogram> CallExemplarBuckets(std::vector<double> b) {
  return {std::move(b), std::string(kCallIDExemplarLabel)};
}

std::string ToolchainVersion() {
#if defined(__clang__)
  return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// Adapts one function-backed counter without labels.
class FuncCounter final : public Collector {
 public:
  FuncCounter(std::string name, std::string help, std::function<double()> fn)
      : name_(std::move(name)), help_(std::move(help)), fn_(std::move(fn)) {}

  void Describe(std::vector<Desc>& out) const override {
    out.push_back({name_, help_, prometheus::MetricType::Counter, {}});
  }
  base::Status Collect(std::vector<prometheus::MetricFamily>& out) const override {
    prometheus::MetricFamily f{name_, help_, prometheus::MetricType::Counter, {}};
    f.metric.emplace_back();
    f.metric.back().counter.value = fn_();
    out.push_back(std::move(f));
    return {};
  }

 private:
  const std::string name_;
  const std::string help_;
  const std::function<double()> fn_;
};

void MustRegister(metrics::Registry& r, std::shared_ptr<const Collector> c) {
  if (auto st = r.Register(std::move(c)); !st) {
    base::log::Error("metric registration failed", {{"err", st.error()}});
    std::abort();
  }
}

template <typename... C>
void DescribeAll(std::vector<Desc>& out, const C&... c) {
  (c.Describe(out), ...);
}

// Bounds each family. Its fold counter is its own series of folded (labelled with the family's
// name), created at 0 so that a rate over it works from the start; none when folded is null.
template <typename... V>
void BoundAll(SeriesBound b, CounterVec<1>* folded, V&... vecs) {
  ((b.folds = folded != nullptr ? &folded->With(vecs.Name()) : nullptr, vecs.Bound(b)), ...);
}

template <typename... V>
void ClearAll(V&... vecs) {
  (vecs.Clear(), ...);
}

template <typename... V>
double SumFolds(const V&... vecs) {
  return (vecs.Folds() + ...);
}

// The bound New applies to the SIP and RTP families.
SeriesBound BoundOf(const Options& opts) {
  SeriesBound b;
  if (!opts.ip_labels) b.blank_labels = {kSrc, kDst};
  b.max_series = opts.max_series;
  return b;
}

// The labelled families of each collector, in exposition order: the one list that bounding,
// clearing, folding, describing and collecting all go through.
template <typename C>
auto SIPFamilies(C& c) {
  return std::tie(c.messages, c.responses, c.sdp_messages, c.active_calls, c.calls_total,
                  c.call_failures, c.post_dial_delay, c.setup_time, c.call_duration);
}
template <typename C>
auto RTPFamilies(C& c) {
  return std::tie(c.packets_total, c.bytes_total, c.marker_events_total, c.jitter, c.loss_ratio,
                  c.no_media_calls_total, c.silent_packets_total, c.silence_ratio,
                  c.pre_answer_silence_ratio, c.mute_calls_total, c.mos,
                  c.one_way_audio_calls_total, c.streams_evicted_total);
}

template <typename... C>
base::Status CollectAll(std::vector<prometheus::MetricFamily>& out, const C&... c) {
  base::Status st;
  ((st = st ? c.Collect(out) : st), ...);
  return st;
}

}  // namespace

std::string_view TruncateCodePoints(std::string_view value, size_t max) {
  size_t points = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
    if (points == max) return value.substr(0, i);
    ++points;
  }
  return value;
}

ExemplarHistogram::ExemplarHistogram(const SeriesOptions<ExemplarHistogram>& opts)
    : h_(opts.buckets), opts_(opts) {}

void ExemplarHistogram::Observe(double v, std::string_view label_value, base::TimePoint at) {
  h_.Observe(v);
  const std::vector<double>& bounds = opts_.buckets;
  // The bucket prometheus::Histogram counts v in: the first bound at or above it, else +Inf
  // (NaN too).
  const size_t idx =
      std::isnan(v)
          ? bounds.size()
          : static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
  const size_t name_points =
      TruncateCodePoints(opts_.exemplar_label, kMaxExemplarLabelSetLength).size();
  const size_t room =
      kMaxExemplarLabelSetLength > name_points ? kMaxExemplarLabelSetLength - name_points : 0;
  const std::string value = LabelValue(label_value);
  Held e{idx, std::string(TruncateCodePoints(value, room)), v, base::ToUnixNanos(at)};
  std::lock_guard lk(mu_);
  const auto it = std::lower_bound(held_.begin(), held_.end(), idx,
                                   [](const Held& h, size_t b) { return h.bucket < b; });
  if (it != held_.end() && it->bucket == idx) {
    *it = std::move(e);
  } else {
    held_.insert(it, std::move(e));
  }
}

SeriesExemplars ExemplarHistogram::Exemplars() const {
  std::lock_guard lk(mu_);
  if (held_.empty()) return {};
  SeriesExemplars out(opts_.buckets.size() + 1);
  for (const Held& h : held_) {
    out[h.bucket] = Exemplar{{opts_.exemplar_label, h.label_value}, h.value, h.timestamp_ns};
  }
  return out;
}

std::string LabelValue(std::string_view v) {
  if (base::ValidUTF8(v)) return std::string(v);
  return base::ToValidUTF8(v);
}

void SingleCounter::Describe(std::vector<Desc>& out) const {
  out.push_back({name_, help_, prometheus::MetricType::Counter, {}});
}

base::Status SingleCounter::Collect(std::vector<prometheus::MetricFamily>& out) const {
  prometheus::MetricFamily f{name_, help_, prometheus::MetricType::Counter, {}};
  if (exported_.load(std::memory_order_relaxed)) {
    f.metric.emplace_back().counter.value = Value();
  }
  out.push_back(std::move(f));
  return {};
}

SIPCollector::SIPCollector()
    : messages("tavrel_sip_messages_total", "Total SIP requests observed.",
               CallLabels("method", "transport")),
      responses("tavrel_sip_responses_total", "Total SIP responses observed.",
                CallLabels("class", "cseq_method", "transport")),
      sdp_messages("tavrel_sip_sdp_messages_total",
                   "SIP messages carrying an SDP body, by primary audio codec, direction and role "
                   "(offer/answer).",
                   CallLabels("codec", "direction", "role")),
      active_calls("tavrel_sip_active_calls",
                   "SIP dialogs currently in a non-terminal state, owned by this node.",
                   CallLabels()),
      calls_total("tavrel_sip_calls_total", "Calls that reached a terminal state, by outcome.",
                  CallLabels("outcome")),
      call_failures("tavrel_sip_call_failures_total",
                    "Calls that ended with a final failure response, by status code.",
                    CallLabels("status")),
      post_dial_delay("tavrel_sip_post_dial_delay_seconds",
                      "Time between first INVITE and first 18x ringing response (PDD).",
                      CallLabels(), CallExemplarBuckets({0.1, 0.25, 0.5, 1, 2, 3, 5, 10, 20, 30})),
      setup_time("tavrel_sip_setup_time_seconds", "Time between first INVITE and 200 OK answer.",
                 CallLabels(), CallExemplarBuckets({0.5, 1, 2, 5, 10, 20, 30, 60})),
      call_duration("tavrel_sip_call_duration_seconds",
                    "Duration of the answered portion of a call (200 OK to final BYE).",
                    CallLabels(), Buckets({5, 30, 60, 300, 900, 1800, 3600})),
      calls_dropped("tavrel_sip_calls_dropped_total",
                    "Initial INVITEs not tracked as calls because the call table was full "
                    "(-max-calls); a retransmission counts again.") {}

void SIPCollector::Bound(const SeriesBound& b, CounterVec<1>* folded) {
  std::apply([&](auto&... v) { BoundAll(b, folded, v...); }, SIPFamilies(*this));
}

void SIPCollector::Clear() {
  std::apply([](auto&... v) { ClearAll(v...); }, SIPFamilies(*this));
  calls_dropped.Reset();
}

double SIPCollector::Folds() const {
  return std::apply([](const auto&... v) { return SumFolds(v...); }, SIPFamilies(*this));
}

void SIPCollector::Describe(std::vector<Desc>& out) const {
  std::apply([&](const auto&... v) { DescribeAll(out, v..., calls_dropped); }, SIPFamilies(*this));
}

base::Status SIPCollector::Collect(std::vector<prometheus::MetricFamily>& out) const {
  return std::apply([&](const auto&... v) { return CollectAll(out, v..., calls_dropped); },
                    SIPFamilies(*this));
}

void SIPCollector::CollectExemplars(ExemplarMap& out) const {
  post_dial_delay.CollectExemplars(out);
  setup_time.CollectExemplars(out);
}

RTPCollector::RTPCollector()
    : packets_total("tavrel_rtp_packets_total", "RTP packets correlated to a call, by codec.",
                    CallLabels("codec")),
      bytes_total("tavrel_rtp_bytes_total", "RTP payload bytes correlated to a call, by codec.",
                  CallLabels("codec")),
      marker_events_total(
          "tavrel_rtp_marker_events_total",
          "RTP packets with the Marker bit set (talk spurts / video frame boundaries).",
          CallLabels()),
      jitter("tavrel_rtp_jitter_seconds",
             "Inter-arrival jitter (RFC 3550 \u00a7A.8) at end of call.", CallLabels(),
             CallExemplarBuckets({0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5})),
      loss_ratio("tavrel_rtp_packet_loss_ratio",
                 "Estimated packet loss ratio at end of call (0\u20131).", CallLabels(),
                 CallExemplarBuckets({0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1})),
      no_media_calls_total("tavrel_rtp_no_media_calls_total",
                           "Calls where no RTP packets were captured on this node.", CallLabels()),
      silent_packets_total("tavrel_rtp_silent_packets_total",
                           "RTP packets detected as silent (energy below threshold), by codec.",
                           CallLabels("codec")),
      silence_ratio("tavrel_rtp_silence_ratio",
                    "Fraction of analyzed packets that were silent over the full call duration "
                    "(0\u20131).",
                    CallLabels(), Buckets({0.1, 0.2, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 1})),
      pre_answer_silence_ratio(
          "tavrel_rtp_pre_answer_silence_ratio",
          "Fraction of analyzed packets that were silent before the call was answered (0\u20131).",
          CallLabels(), Buckets({0.1, 0.2, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 1})),
      mute_calls_total("tavrel_rtp_mute_calls_total",
                       "Calls where silence ratio met or exceeded the mute threshold, by phase.",
                       CallLabels("phase")),
      mos("tavrel_rtp_mos",
          "Estimated MOS (1\u20134.5) via simplified E-model (ITU-T G.107, no delay term), by "
          "primary audio codec.",
          CallLabels("codec"), CallExemplarBuckets({1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5})),
      one_way_audio_calls_total("tavrel_rtp_one_way_audio_calls_total",
                                "Calls where one SSRC had active audio while another was silent "
                                "(\u226590%), indicating one-way audio.",
                                CallLabels()),
      streams_evicted_total("tavrel_rtp_streams_evicted_total",
                            "RTP streams (SSRCs) of a call dropped from its figures because one "
                            "direction carried more than 256; the least recently seen go first.",
                            CallLabels()) {}

void RTPCollector::Bound(const SeriesBound& b, CounterVec<1>* folded) {
  std::apply([&](auto&... v) { BoundAll(b, folded, v...); }, RTPFamilies(*this));
}

void RTPCollector::Clear() {
  std::apply([](auto&... v) { ClearAll(v...); }, RTPFamilies(*this));
}

double RTPCollector::Folds() const {
  return std::apply([](const auto&... v) { return SumFolds(v...); }, RTPFamilies(*this));
}

void RTPCollector::Describe(std::vector<Desc>& out) const {
  std::apply([&](const auto&... v) { DescribeAll(out, v...); }, RTPFamilies(*this));
}

base::Status RTPCollector::Collect(std::vector<prometheus::MetricFamily>& out) const {
  return std::apply([&](const auto&... v) { return CollectAll(out, v...); }, RTPFamilies(*this));
}

void RTPCollector::CollectExemplars(ExemplarMap& out) const {
  jitter.CollectExemplars(out);
  loss_ratio.CollectExemplars(out);
  mos.CollectExemplars(out);
}

CollectorSwitches ResolveCollectorOptions(const Options& opts) {
  if (!opts.collectors_given) return {};
  return {opts.capture, opts.sip, opts.rtp};
}

Metrics::Metrics(std::string_view version, std::string_view revision, const Options& opts)
    : registry_(std::make_shared<metrics::Registry>()),
      switches_(ResolveCollectorOptions(opts)),
      bound_(BoundOf(opts)),
      build_info_(std::make_shared<GaugeVec<3>>(
          "tavrel_build_info", "Build information about the tavrel exporter.",
          std::array<std::string_view, 3>{"version", "revision", "compiler"})),
      collector_duration_(std::make_shared<SummaryVec<1>>(
          "tavrel_collector_scrape_duration_seconds",
          "Duration of each collector's Collect() call during a scrape.",
          std::array<std::string_view, 1>{"collector"},
          SeriesOptions<prometheus::Summary>{{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}})),
      collector_success_(std::make_shared<GaugeVec<1>>(
          "tavrel_collector_scrape_success",
          "Whether the last Collect() call for each collector succeeded (1) or not (0).",
          std::array<std::string_view, 1>{"collector"})),
      series_folded_(std::make_shared<CounterVec<1>>(
          "tavrel_metrics_series_folded_total",
          "Label sets folded into the family's series labelled \"other\" because the family "
          "holds the most series allowed.",
          std::array<std::string_view, 1>{"family"})),
      store_errors_(std::make_shared<CounterVec<1>>(
          "tavrel_store_errors_total",
          "Store operations that failed or could not be queued, by operation.",
          std::array<std::string_view, 1>{"op"})),
      sip_(std::make_shared<SIPCollector>()),
      rtp_(std::make_shared<RTPCollector>()) {
  BoundFamilies();
  if (switches_.capture) {
    build_info_->With(version, revision, ToolchainVersion()).Set(1);
    MustRegister(*registry_, build_info_);
    MustRegister(*registry_, collector_duration_);
    MustRegister(*registry_, collector_success_);
  }
  if (switches_.sip) {
    MustRegister(*registry_, sip_);
    MustRegister(*registry_, store_errors_);
  }
  if (switches_.rtp) MustRegister(*registry_, rtp_);
  if (switches_.sip || switches_.rtp) MustRegister(*registry_, series_folded_);
  if (!opts.exclude_exporter_metrics) {
    MustRegister(*registry_, NewRuntimeCollector());
    MustRegister(*registry_, NewProcessCollector());
  }
}

void Metrics::BoundFamilies() {
  // Fold counters only for families that are exported and bounded.
  const auto folded = [&](bool on) {
    return on && bound_.max_series > 0 ? series_folded_.get() : nullptr;
  };
  sip_->Bound(bound_, folded(switches_.sip));
  rtp_->Bound(bound_, folded(switches_.rtp));
}

void Metrics::Reset() {
  sip_->Clear();
  rtp_->Clear();
  ClearAll(*store_errors_, *collector_duration_, *collector_success_);
  // The fold counters name families, not traffic, and a counter cannot be set back: they are
  // re-created, and the families pointed at the new ones, only once one has counted a fold.
  if (sip_->Folds() + rtp_->Folds() > 0) {
    series_folded_->Clear();
    BoundFamilies();
  }
}

// The statistics function the three capture counters call; replaceable.
class Metrics::CaptureSource {
 public:
  void Set(CaptureStatsFunc fn) {
    std::lock_guard lk(mu_);
    fn_ = std::make_shared<const CaptureStatsFunc>(std::move(fn));
  }
  double Read(int64_t CaptureCounts::*field) const {
    std::shared_ptr<const CaptureStatsFunc> fn;
    {
      std::lock_guard lk(mu_);
      fn = fn_;
    }
    if (!fn || !*fn) return 0.0;
    auto r = (*fn)();
    return r ? static_cast<double>((*r).*field) : 0.0;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const CaptureStatsFunc> fn_;  // guarded by mu_
};

void Metrics::AddCounterFunc(std::string name, std::string help, std::function<double()> fn) {
  MustRegister(*registry_,
               std::make_shared<FuncCounter>(std::move(name), std::move(help), std::move(fn)));
}

void Metrics::SetCaptureStatsFunc(CaptureStatsFunc fn) {
  if (!switches_.capture) return;
  std::lock_guard lk(capture_mu_);
  if (capture_) {
    // Registered already: later calls only replace the function.
    capture_->Set(std::move(fn));
    return;
  }
  capture_ = std::make_shared<CaptureSource>();
  capture_->Set(std::move(fn));
  auto reader = [src = capture_](int64_t CaptureCounts::*field) {
    return [src, field]() -> double { return src->Read(field); };
  };
  MustRegister(*registry_,
               std::make_shared<FuncCounter>(
                   "tavrel_capture_packets_received_total",
                   "Total packets accepted by the kernel capture handle (BPF-filtered).",
                   reader(&CaptureCounts::received)));
  MustRegister(*registry_,
               std::make_shared<FuncCounter>(
                   "tavrel_capture_packets_dropped_total",
                   "Total packets dropped by the kernel ring buffer (capture buffer overflow).",
                   reader(&CaptureCounts::dropped)));
  MustRegister(*registry_, std::make_shared<FuncCounter>(
                               "tavrel_capture_packets_ifdropped_total",
                               "Total packets dropped at the network interface before reaching "
                               "the capture buffer.",
                               reader(&CaptureCounts::if_dropped)));
}

std::unique_ptr<Metrics> New(std::string_view version, std::string_view revision,
                             const Options& opts) {
  return std::make_unique<Metrics>(version, revision, opts);
}

}  // namespace tavrel::metrics
