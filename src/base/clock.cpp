#include "base/clock.h"

namespace tavrel::base {
namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock c;
  return c;
}

}  // namespace tavrel::base
