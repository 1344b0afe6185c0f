// Clock: the injectable source of "now". Live code uses systemClock(); tests and the replay
// tool use a ManualClock they move themselves. Both are safe to share between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavrel::base {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The wall clock.
const Clock& systemClock();

// A clock that shows whatever it was last set to.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint t = TimePoint{}) : ns_(toNanos(t)) {}
  TimePoint now() const override { return fromNanos(ns_.load(std::memory_order_acquire)); }
  void set(TimePoint t) { ns_.store(toNanos(t), std::memory_order_release); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  static int64_t toNanos(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  static TimePoint fromNanos(int64_t ns) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
  }
  std::atomic<int64_t> ns_;
};

// Nanoseconds since the Unix epoch; 0 stands for "not set" in records and messages.
inline int64_t toUnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline TimePoint fromUnixNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace tavrel::base
