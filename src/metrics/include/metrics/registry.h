// Registry: the set of collectors one /metrics endpoint serves, and the gather step.
//
// A Collector announces its families once (Describe) and reports their current samples at every
// scrape (Collect). The registry refuses a collector whose family names are invalid or already
// taken. Gather asks every collector in registration order, drops families without samples,
// sorts families by name and series by label values, and checks the result (UTF-8 label values,
// no duplicate series); any failure makes the whole gather fail with every problem listed.
//
// Thread-safety: Register and Gather may be called from any thread; collectors are shared and
// must be safe to collect concurrently. The registry owns shared references to its collectors.
#pragma once

#include <memory>
#include <mutex>
#include <string>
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

class Collector {
 public:
  virtual ~Collector() = default;
  // Appends the descriptor of each family, in a fixed order.
  virtual void Describe(std::vector<Desc>& out) const = 0;
  // Appends the current samples of each family. An error is reported after whatever families
  // could be collected were appended.
  virtual base::Status Collect(std::vector<prometheus::MetricFamily>& out) const = 0;
};

class Registry {
 public:
  // Fails on an invalid or duplicate family name.
  base::Status Register(std::shared_ptr<const Collector> c);

  // Every registered family that has at least one series, normalised as described above.
  base::Result<std::vector<prometheus::MetricFamily>> Gather() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::vector<std::string> names_;
};

}  // namespace tavrel::metrics
