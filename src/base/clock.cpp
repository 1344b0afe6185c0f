/*
 * Serves system time through one shared, stateless object.
 */
#include "base/clock.h"

namespace tavrel::base {
namespace {

class WallClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  // The first call builds it, thread-safely.
  static const WallClock c;
  return c;
}

}  // namespace tavrel::base
