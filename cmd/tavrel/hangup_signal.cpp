#include "hangup_signal.h"

#include <pthread.h>

#include <utility>

namespace tavrel::cli {

HangupSignal::HangupSignal() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void HangupSignal::Watch(std::function<void()> fn) {
  watcher_ = std::thread([this, fn = std::move(fn)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (releasing_.load(std::memory_order_acquire)) return;
      fn();
    }
  });
}

void HangupSignal::Release() {
  if (releasing_.exchange(true, std::memory_order_acq_rel)) return;
  if (watcher_.joinable()) {
    // Wake the watcher with a signal aimed at it alone; it sees releasing_ and ends.
    pthread_kill(watcher_.native_handle(), SIGHUP);
    watcher_.join();
  }
  // A SIGHUP that came in meanwhile is taken, not left to end the process.
  const timespec none{};
  while (sigtimedwait(&set_, nullptr, &none) > 0) {
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGHUP, &dfl, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
}

}  // namespace tavrel::cli
