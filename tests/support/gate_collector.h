// Test support: GateCollector, a metrics collector that blocks inside Collect until released,
// so a test can hold a scrape in flight (to see what a server does meanwhile). Header-only;
// the test links tavrel::metrics. Owned by the registry it is registered with (shared_ptr);
// every method is safe from any thread, the flags are guarded by mu_.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "metrics/registry.h"

namespace tavrel::testsupport {

class GateCollector final : public metrics::Collector {
 public:
  void Describe(std::vector<metrics::Desc>&) const override {}
  base::Status Collect(std::vector<prometheus::MetricFamily>&) const override {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return {};
  }
  // Returns once a Collect call has started.
  void WaitEntered() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  // Lets every Collect call, present and future, return.
  void Release() const {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  mutable bool entered_ = false;
  mutable bool released_ = false;
};

}  // namespace tavrel::testsupport
