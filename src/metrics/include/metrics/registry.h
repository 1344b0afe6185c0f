// Registry: the set of collectors one /metrics endpoint serves, and the gather step.
//
// A Collector announces its families once (Describe) and reports their current samples at every
// scrape (Collect). The registry refuses a collector whose family names are invalid or already
// taken. Gather asks every collector in registration order, drops families without samples,
// sorts families by name and series by label values, and checks the result (UTF-8 label values,
// no duplicate series); any failure makes the whole gather fail with every problem listed.
//
// Histogram series may carry exemplars: per bucket, the label set of the latest observation
// there (a call's identifier), its value and time. Gather returns them beside the families,
// keyed by ExemplarKey; only the OpenMetrics writer shows them.
//
// Thread-safety: Register and Gather may be called from any thread; collectors are shared and
// must be safe to collect concurrently. The registry owns shared references to its collectors.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include "base/error.h"

namespace tavrel::metrics {

// What a collector announces about one of its families.
struct Desc {
  std::string name;
  std::string help;
  prometheus::MetricType type = prometheus::MetricType::Untyped;
  std::vector<std::string> label_names;
};

// The latest observation in one histogram bucket.
struct Exemplar {
  prometheus::ClientMetric::Label label;  // one label: name and value
  double value = 0;
  int64_t timestamp_ns = 0;  // Unix nanoseconds; 0: none
};
// The exemplars of one histogram series, one slot per bucket in bucket order (+Inf last).
using SeriesExemplars = std::vector<std::optional<Exemplar>>;
// Series that have at least one exemplar, by ExemplarKey.
using ExemplarMap = std::unordered_map<std::string, SeriesExemplars>;

// The key of a series of family: its label values in the order given (the exposition's order,
// by label name), each with its length in front so that no two label sets share a key.
std::string ExemplarKey(std::string_view family,
                        const std::vector<prometheus::ClientMetric::Label>& labels);

// What Gather returns: the families, and the exemplars of their histogram series.
struct Gathered : std::vector<prometheus::MetricFamily> {
  ExemplarMap exemplars;
};

// Whether Gather collects the exemplars.
enum class Exemplars : bool { kSkip, kCollect };

class Collector {
 public:
  virtual ~Collector() = default;
  // Appends the descriptor of each family, in a fixed order.
  virtual void Describe(std::vector<Desc>& out) const = 0;
  // Appends the current samples of each family; a family without samples may be left out. An
  // error is reported after whatever families could be collected were appended.
  virtual base::Status Collect(std::vector<prometheus::MetricFamily>& out) const = 0;
  // Adds the exemplars of its series; none by default.
  virtual void CollectExemplars(ExemplarMap& /*out*/) const {}
};

class Registry {
 public:
  // Fails on an invalid or duplicate family name.
  base::Status Register(std::shared_ptr<const Collector> c);

  // Every registered family that has at least one series, normalised as described above, and
  // the exemplars of their series unless skipped (only the OpenMetrics writer shows them, and
  // copying them is a good part of a text scrape of many histograms).
  base::Result<Gathered> Gather(Exemplars exemplars = Exemplars::kCollect) const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::vector<std::string> names_;
};

}  // namespace tavrel::metrics
