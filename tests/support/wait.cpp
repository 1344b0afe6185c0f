/*
 * Polls a condition with growing pauses against a steady-clock deadline.
 */
#include "support/wait.h"

#include <algorithm>
#include <thread>

namespace tavrel::testsupport {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = 1ms;
  for (;;) {
    if (pred()) return true;
    // Checked after pred, so even a zero limit tests the condition once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, then 16 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

}  // namespace tavrel::testsupport
