// Metrics: the one metric registry of the process and every family it exports.
//
// New builds all families whatever the collector switches say; the switches only decide which
// are registered (and so exported). A family that is built but not registered still accepts
// updates. Series are created on first use through Vec::with and never removed while the process
// records, so callers look a series up once and keep the returned reference (stable for the life
// of the Metrics, or until Reset).
//
// The SIP and RTP families are bounded (Options): their src_ip and dst_ip values can be left
// empty, and once a family holds max_series series every new label set is folded into the one
// series whose label values are all "other", each fold counted in
// tavrel_metrics_series_folded_total{family}. Traffic from ever new addresses then costs one
// series, not one per address.
//
// Label values: with() replaces every byte that is not part of well-formed UTF-8 by U+FFFD
// (one replacement character per bad byte) before the series is created, so sniffed text is
// still counted and the exposition stays valid.
//
// Thread-safety: every member may be used from any thread; the families lock for themselves.
// SetCaptureStatsFunc registers the capture counters on its first call; a later call only
// replaces the function they read. Reset and the Clear members are the exception: they
// invalidate series references, so they may run only while nothing records, holds one or
// collects.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/summary.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "metrics/registry.h"

namespace tavrel::metrics {

// A counter with one writer at a time, the thread that owns what it counts (the packet thread
// for the per-packet RTP families): Increment is a plain load and store, no read-modify-write,
// and a scrape reads the latest stored value from any thread without a lock. Writers that take
// turns must hand over through a lock or another synchronisation of their own.
class OwnedCounter {
 public:
  void Increment(double v = 1) {
    if (v < 0) return;
    value_.store(value_.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }
  prometheus::ClientMetric Collect() const {
    prometheus::ClientMetric m;
    m.counter.value = Value();
    return m;
  }

 private:
  std::atomic<double> value_{0};
};

// The most code points an exemplar's label set (names and values together) may hold.
inline constexpr size_t kMaxExemplarLabelSetLength = 128;

class ExemplarHistogram;

// What one series of a family needs beyond its labels.
template <typename T>
struct SeriesOptions {};
template <>
struct SeriesOptions<prometheus::Histogram> {
  std::vector<double> buckets;
};
template <>
struct SeriesOptions<ExemplarHistogram> {
  std::vector<double> buckets;
  std::string exemplar_label;
};
template <>
struct SeriesOptions<prometheus::Summary> {
  prometheus::Summary::Quantiles quantiles;
  std::chrono::milliseconds max_age{std::chrono::minutes(10)};
  int age_buckets = 5;
};

// A histogram that also keeps, per bucket, an exemplar of the latest observation that carried
// one: a single label (named by the options, e.g. call_id), the value and its time. A value
// that would make the label set longer than kMaxExemplarLabelSetLength code points is cut to
// fit; invalid UTF-8 is replaced as in label values. Observe without a label value keeps the
// exemplars as they are. Safe from any thread.
//
// Only buckets that hold an exemplar take room, and the bounds and the label name stay the
// family's: a family with a label set per call holds thousands of these.
class ExemplarHistogram {
 public:
  // opts must outlive the histogram (a family's options do).
  explicit ExemplarHistogram(const SeriesOptions<ExemplarHistogram>& opts);
  void Observe(double v) { h_.Observe(v); }
  void Observe(double v, std::string_view label_value, base::TimePoint at);
  prometheus::ClientMetric Collect() const { return h_.Collect(); }
  // One slot per bucket, +Inf last; empty while no observation carried a label value.
  SeriesExemplars Exemplars() const;

 private:
  struct Held {
    size_t bucket = 0;
    std::string label_value;
    double value = 0;
    int64_t timestamp_ns = 0;
  };

  prometheus::Histogram h_;
  const SeriesOptions<ExemplarHistogram>& opts_;
  mutable std::mutex mu_;
  std::vector<Held> held_;  // guarded by mu_; at most one per bucket, in bucket order
};

// value cut to at most max code points of UTF-8 (value must be valid UTF-8).
std::string_view TruncateCodePoints(std::string_view value, size_t max);

// Label values as given; copied into a series' labels with invalid UTF-8 replaced.
std::string LabelValue(std::string_view v);

// The label value of the series that new label sets are folded into past a family's bound.
inline constexpr std::string_view kFoldedValue = "other";

// How a family keeps its series in bounds.
struct SeriesBound {
  // Labels whose values are always left empty.
  std::vector<std::string_view> blank_labels;
  // Series the family holds before a new label set is folded into the one series whose label
  // values are all kFoldedValue (which comes on top); 0: no bound.
  uint64_t max_series = 0;
  // Incremented on every fold; may be null.
  prometheus::Counter* folds = nullptr;
};

// A family of series with N labels, in a fixed order.
//
// The series live in one flat table (their label values beside the metric) rather than in
// prometheus::Family's per-series label maps: a scrape of tens of thousands of series then reads
// the table in order instead of chasing tree nodes. Labels are exposed sorted by name, as
// prometheus::Family exposes them.
template <typename T, size_t N>
class Vec final : public Collector {
 public:
  Vec(std::string name, std::string help, std::array<std::string_view, N> label_names,
      SeriesOptions<T> opts = {})
      : name_(std::move(name)),
        help_(std::move(help)),
        label_names_(label_names),
        by_name_(NameOrder(label_names)),
        opts_(std::move(opts)) {}

  // Applies b from now on: blanked labels and the bound. Call it before the family is shared
  // between threads.
  void Bound(const SeriesBound& b) {
    for (size_t i = 0; i < N; ++i) {
      blank_[i] = std::find(b.blank_labels.begin(), b.blank_labels.end(), label_names_[i]) !=
                  b.blank_labels.end();
    }
    max_series_ = b.max_series;
    folds_ = b.folds;
  }

  // What the fold counter of the bound holds (0 without one).
  double Folds() const { return folds_ != nullptr ? folds_->Value() : 0; }

  // The series for these label values (in the order of labelNames), created on first use; past
  // the bound, a label set without a series of its own gets the folded one.
  // A hash lookup under the family's lock: keep the reference instead of calling this per packet.
  template <typename... V>
  requires(sizeof...(V) == N &&
           (std::convertible_to<const V&, std::string_view> && ...)) T& With(const V&... values) {
    std::array<std::string_view, N> vs{std::string_view(values)...};
    for (size_t i = 0; i < N; ++i) {
      if (blank_[i]) vs[i] = {};
    }
    // The key is written into the thread's own buffer: finding a series allocates nothing.
    thread_local std::string key;
    WriteKey(vs, key);
    std::lock_guard lk(mu_);
    if (auto it = index_.find(key); it != index_.end()) return series_[it->second].metric;
    if (max_series_ > 0 && series_.size() >= max_series_) {
      if (folds_ != nullptr) folds_->Increment();
      vs.fill(kFoldedValue);
      WriteKey(vs, key);
      if (auto it = index_.find(key); it != index_.end()) return series_[it->second].metric;
    }
    Series& series = Emplace(std::string(key));
    index_.emplace(series.key, series_.size() - 1);
    return series.metric;
  }

  // Drops every series, and with them every reference With returned; the bound stays and counts
  // from an empty table. Only while nothing records into the family, holds such a reference or
  // collects it.
  void Clear() {
    std::lock_guard lk(mu_);
    index_.clear();
    series_.clear();
  }

  const std::string& Name() const { return name_; }
  const std::array<std::string_view, N>& LabelNames() const { return label_names_; }

  void Describe(std::vector<Desc>& out) const override {
    Desc d{name_, help_, TypeOf(), {}};
    for (auto n : label_names_) d.label_names.emplace_back(n);
    out.push_back(std::move(d));
  }
  base::Status Collect(std::vector<prometheus::MetricFamily>& out) const override {
    const auto rows = Rows();
    // A family without series is left out (the registry would drop it): no name and help to
    // copy for every family not in use, at every scrape.
    if (rows.empty()) return {};
    prometheus::MetricFamily f{name_, help_, TypeOf(), {}};
    f.metric.reserve(rows.size());
    for (const Series* s : rows) {
      auto& m = f.metric.emplace_back(s->metric.Collect());
      m.label.reserve(N);
      const auto values = Values(s->key);
      for (const auto i : by_name_) {
        m.label.push_back({std::string(label_names_[i]), std::string(values[i])});
      }
    }
    out.push_back(std::move(f));
    return {};
  }
  void CollectExemplars(ExemplarMap& out) const override {
    if constexpr (std::is_same_v<T, ExemplarHistogram>) {
      std::vector<prometheus::ClientMetric::Label> labels(N);
      for (const Series* s : Rows()) {
        SeriesExemplars ex = s->metric.Exemplars();
        if (ex.empty()) continue;
        const auto values = Values(s->key);
        for (size_t i = 0; i < N; ++i) labels[i].value = values[by_name_[i]];
        out[ExemplarKey(name_, labels)] = std::move(ex);
      }
    }
  }

 private:
  struct Series {
    template <typename... A>
    explicit Series(std::string&& k, const A&... args) : key(std::move(k)), metric(args...) {}
    std::string key;  // the label values, as Key writes them
    T metric;
  };

  // Writes the index key into key (its buffer reused). The key also holds the series' label
  // values: each value (invalid UTF-8 replaced) with its length in front, so that no two label
  // sets share one.
  static void WriteKey(const std::array<std::string_view, N>& vs, std::string& key) {
    key.clear();
    for (const auto v : vs) {
      std::string replaced;
      std::string_view value = v;
      if (!base::ValidUTF8(v)) value = replaced = base::ToValidUTF8(v);
      const auto n = static_cast<uint32_t>(value.size());
      key.append(reinterpret_cast<const char*>(&n), sizeof n).append(value);
    }
  }
  // The label values of a key, in the order of the label names.
  static std::array<std::string_view, N> Values(std::string_view key) {
    std::array<std::string_view, N> vs;
    for (auto& v : vs) {
      uint32_t n = 0;
      std::memcpy(&n, key.data(), sizeof n);
      v = key.substr(sizeof n, n);
      key.remove_prefix(sizeof n + n);
    }
    return vs;
  }

  static std::array<size_t, N> NameOrder(const std::array<std::string_view, N>& names) {
    std::array<size_t, N> order{};
    for (size_t i = 0; i < N; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
    return order;
  }

  // The series as they are now. A series never moves, its key never changes and its metric is
  // safe to read from any thread, so a scrape holds the lock only to copy these pointers, not
  // while it copies every label value (which With, on the packet thread, would wait for).
  std::vector<const Series*> Rows() const {
    std::vector<const Series*> rows;
    std::lock_guard lk(mu_);
    rows.reserve(series_.size());
    for (const auto& s : series_) rows.push_back(&s);
    return rows;
  }

  // Appends a series under this key; guarded by mu_.
  Series& Emplace(std::string&& key) {
    if constexpr (std::is_same_v<T, prometheus::Histogram>) {
      return series_.emplace_back(std::move(key), opts_.buckets);
    } else if constexpr (std::is_same_v<T, ExemplarHistogram>) {
      return series_.emplace_back(std::move(key), opts_);
    } else if constexpr (std::is_same_v<T, prometheus::Summary>) {
      return series_.emplace_back(std::move(key), opts_.quantiles, opts_.max_age,
                                  opts_.age_buckets);
    } else {
      return series_.emplace_back(std::move(key));
    }
  }

  static prometheus::MetricType TypeOf() {
    if constexpr (std::is_same_v<T, prometheus::Counter> || std::is_same_v<T, OwnedCounter>)
      return prometheus::MetricType::Counter;
    if constexpr (std::is_same_v<T, prometheus::Gauge>) return prometheus::MetricType::Gauge;
    if constexpr (std::is_same_v<T, prometheus::Histogram> || std::is_same_v<T, ExemplarHistogram>)
      return prometheus::MetricType::Histogram;
    if constexpr (std::is_same_v<T, prometheus::Summary>) return prometheus::MetricType::Summary;
  }

  const std::string name_;
  const std::string help_;
  const std::array<std::string_view, N> label_names_;
  const std::array<size_t, N> by_name_;
  const SeriesOptions<T> opts_;
  // Set by Bound before the family is shared.
  std::array<bool, N> blank_{};
  uint64_t max_series_ = 0;
  prometheus::Counter* folds_ = nullptr;
  mutable std::mutex mu_;
  // Guarded by mu_. index_ maps each series' key (a view of the key it holds) to its row of
  // series_, a deque so that keys and the references With returns stay where they are as it
  // grows.
  std::deque<Series> series_;
  std::unordered_map<std::string_view, size_t> index_;
};

template <size_t N>
using CounterVec = Vec<prometheus::Counter, N>;
template <size_t N>
using OwnedCounterVec = Vec<OwnedCounter, N>;
template <size_t N>
using GaugeVec = Vec<prometheus::Gauge, N>;
template <size_t N>
using HistogramVec = Vec<prometheus::Histogram, N>;
template <size_t N>
using SummaryVec = Vec<prometheus::Summary, N>;
// Histograms whose buckets carry the call_id of the latest call observed there.
template <size_t N>
using CallExemplarHistogramVec = Vec<ExemplarHistogram, N>;

// The label of the exemplars of CallExemplarHistogramVec.
inline constexpr std::string_view kCallIDExemplarLabel = "call_id";

// A counter without labels. Like a labelled family's series it is exported once used: from its
// first Increment, or at 0 from Export on (for a feature that is on, so that rates over it work
// before the first count).
class SingleCounter final : public Collector {
 public:
  SingleCounter(std::string name, std::string help)
      : name_(std::move(name)), help_(std::move(help)) {}
  void Export() { exported_.store(true, std::memory_order_relaxed); }
  // Ignores a negative v, as prometheus::Counter does.
  void Increment(double v = 1) {
    if (v >= 0) value_.fetch_add(v, std::memory_order_relaxed);
    Export();
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }
  // Back to 0 and not exported, as built.
  void Reset() {
    value_.store(0, std::memory_order_relaxed);
    exported_.store(false, std::memory_order_relaxed);
  }
  void Describe(std::vector<Desc>& out) const override;
  base::Status Collect(std::vector<prometheus::MetricFamily>& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  std::atomic<double> value_{0};
  std::atomic<bool> exported_{false};
};

// The call labels most families carry first: src_ip, dst_ip, from_domain, to_domain.
inline constexpr size_t kCallLabels = 4;

// The ten SIP families, in this order. Labels: the call labels, then those named (none for
// calls_dropped).
class SIPCollector final : public Collector {
 public:
  SIPCollector();
  CounterVec<kCallLabels + 2> messages;      // method, transport
  CounterVec<kCallLabels + 3> responses;     // class, cseq_method, transport
  CounterVec<kCallLabels + 3> sdp_messages;  // codec, direction, role
  GaugeVec<kCallLabels> active_calls;
  CounterVec<kCallLabels + 1> calls_total;    // outcome
  CounterVec<kCallLabels + 1> call_failures;  // status
  CallExemplarHistogramVec<kCallLabels> post_dial_delay;
  CallExemplarHistogramVec<kCallLabels> setup_time;
  HistogramVec<kCallLabels> call_duration;
  SingleCounter calls_dropped;

  // Bounds every family; each counts its folds in folded under its own name (none when null).
  void Bound(const SeriesBound& b, CounterVec<1>* folded);
  // Clears every family (Vec::Clear) and resets the unlabelled ones.
  void Clear();
  // The sum of the families' Folds.
  double Folds() const;
  void Describe(std::vector<Desc>& out) const override;
  base::Status Collect(std::vector<prometheus::MetricFamily>& out) const override;
  void CollectExemplars(ExemplarMap& out) const override;
};

// The thirteen RTP families, in this order. Labels: the call labels, then those named.
class RTPCollector final : public Collector {
 public:
  RTPCollector();
  // The per-packet families are written by the packet thread alone (OwnedCounter).
  OwnedCounterVec<kCallLabels + 1> packets_total;  // codec
  OwnedCounterVec<kCallLabels + 1> bytes_total;    // codec
  OwnedCounterVec<kCallLabels> marker_events_total;
  CallExemplarHistogramVec<kCallLabels> jitter;
  CallExemplarHistogramVec<kCallLabels> loss_ratio;
  CounterVec<kCallLabels> no_media_calls_total;
  OwnedCounterVec<kCallLabels + 1> silent_packets_total;  // codec
  HistogramVec<kCallLabels> silence_ratio;
  HistogramVec<kCallLabels> pre_answer_silence_ratio;
  CounterVec<kCallLabels + 1> mute_calls_total;   // phase
  CallExemplarHistogramVec<kCallLabels + 1> mos;  // codec
  CounterVec<kCallLabels> one_way_audio_calls_total;
  CounterVec<kCallLabels> streams_evicted_total;

  // Bounds every family; each counts its folds in folded under its own name (none when null).
  void Bound(const SeriesBound& b, CounterVec<1>* folded);
  // Clears every family (Vec::Clear) and resets the unlabelled ones.
  void Clear();
  // The sum of the families' Folds.
  double Folds() const;
  void Describe(std::vector<Desc>& out) const override;
  base::Status Collect(std::vector<prometheus::MetricFamily>& out) const override;
  void CollectExemplars(ExemplarMap& out) const override;
};

// libpcap's totals since the capture opened.
struct CaptureCounts {
  int64_t received = 0;
  int64_t dropped = 0;
  int64_t if_dropped = 0;
};
// Called from HTTP request threads at scrape time; an error reads as zeros for that scrape.
using CaptureStatsFunc = std::function<base::Result<CaptureCounts>()>;

// Options of New.
struct Options {
  // Leave the runtime and process collectors out (web.disable-exporter-metrics).
  bool exclude_exporter_metrics = false;
  // Whether the three switches below were given; when not, all three collectors are on.
  bool collectors_given = false;
  bool capture = true;
  bool sip = true;
  bool rtp = true;
  // Label the SIP and RTP series with the call's src_ip and dst_ip; false leaves them empty.
  bool ip_labels = true;
  // Series a SIP or RTP family holds before new label sets are folded; 0: no bound.
  uint64_t max_series = 100000;
};

struct CollectorSwitches {
  bool capture = true;
  bool sip = true;
  bool rtp = true;
};
CollectorSwitches ResolveCollectorOptions(const Options& opts);

class Metrics {
 public:
  Metrics(std::string_view version, std::string_view revision, const Options& opts);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  bool CaptureEnabled() const { return switches_.capture; }
  bool SIPEnabled() const { return switches_.sip; }
  bool RTPEnabled() const { return switches_.rtp; }
  metrics::Registry& Registry() const { return *registry_; }
  std::shared_ptr<metrics::Registry> SharedRegistry() const { return registry_; }

  // Registers the three capture counters (received, dropped, interface-dropped), each calling
  // fn once per scrape; a later call replaces fn. Does nothing when the capture collector is off.
  void SetCaptureStatsFunc(CaptureStatsFunc fn);

  // Registers a counter without labels that calls fn at every scrape (for figures another
  // module keeps, such as dropped call records). A name the registry refuses aborts, as in New.
  void AddCounterFunc(std::string name, std::string help, std::function<double()> fn);

  // tavrel_build_info: version, revision, compiler.
  GaugeVec<3>& BuildInfo() const { return *build_info_; }
  // tavrel_collector_scrape_duration_seconds and tavrel_collector_scrape_success: collector.
  // Registered with the build information; nothing records into them.
  SummaryVec<1>& CollectorDuration() const { return *collector_duration_; }
  GaugeVec<1>& CollectorSuccess() const { return *collector_success_; }
  // tavrel_metrics_series_folded_total: family. At 0 for every exported SIP and RTP family
  // while there is a bound.
  CounterVec<1>& SeriesFolded() const { return *series_folded_; }
  // tavrel_store_errors_total: op. Store operations that failed or found the store worker's
  // queue full; registered with the SIP collector.
  CounterVec<1>& StoreErrors() const { return *store_errors_; }
  SIPCollector& SIP() const { return *sip_; }
  RTPCollector& RTP() const { return *rtp_; }

  // Puts the labelled families back as New left them, so that a harness can run many
  // independent inputs through one Metrics without their label values piling up series: drops
  // every series recording made (the SIP, RTP, store-error and collector families; values and
  // exemplars with them), resets calls_dropped, and puts the fold counters back at 0. Families
  // stay registered and bound; the build information and the function-backed counters stay as
  // they are. Invalidates every reference With returned: only while nothing records, holds one
  // or scrapes.
  void Reset();

 private:
  class CaptureSource;

  // Bounds the SIP and RTP families, creating their fold counters.
  void BoundFamilies();

  // The registry shares the collectors it serves; the handler shares the registry.
  const std::shared_ptr<metrics::Registry> registry_;
  const CollectorSwitches switches_;
  const SeriesBound bound_;
  const std::shared_ptr<GaugeVec<3>> build_info_;
  const std::shared_ptr<SummaryVec<1>> collector_duration_;
  const std::shared_ptr<GaugeVec<1>> collector_success_;
  const std::shared_ptr<CounterVec<1>> series_folded_;
  const std::shared_ptr<CounterVec<1>> store_errors_;
  const std::shared_ptr<SIPCollector> sip_;
  const std::shared_ptr<RTPCollector> rtp_;
  std::mutex capture_mu_;
  std::shared_ptr<CaptureSource> capture_;  // guarded by capture_mu_; set once
};

// Builds the registry. A registration the registry refuses is a programming error: it is logged
// and the process aborts.
std::unique_ptr<Metrics> New(std::string_view version, std::string_view revision,
                             const Options& opts);

}  // namespace tavrel::metrics
