// Clock: the injectable source of "now". Live code uses SystemClock(); tests and the replay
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
  virtual TimePoint Now() const = 0;
};

// The wall clock.
const Clock& SystemClock();

// A clock that shows whatever it was last set to.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint t = TimePoint{}) : ns_(ToNanos(t)) {}
  TimePoint Now() const override { return FromNanos(ns_.load(std::memory_order_acquire)); }
  void Set(TimePoint t) { ns_.store(ToNanos(t), std::memory_order_release); }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  static int64_t ToNanos(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  static TimePoint FromNanos(int64_t ns) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
  }
  std::atomic<int64_t> ns_;
};

// Nanoseconds since the Unix epoch; 0 stands for "not set" in records and messages.
inline int64_t ToUnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline TimePoint FromUnixNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace tavrel::base
