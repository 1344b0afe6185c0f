// GateCollector: a collector that blocks inside Collect until released, so a test can hold a
// scrape in flight.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "metrics/registry.h"

namespace tavrel::metrics::testing {

class GateCollector final : public Collector {
 public:
  void Describe(std::vector<Desc>&) const override {}
  base::Status Collect(std::vector<prometheus::MetricFamily>&) const override {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return {};
  }
  void WaitEntered() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void Release() const {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool entered_ = false;
  mutable bool released_ = false;
};

}  // namespace tavrel::metrics::testing
