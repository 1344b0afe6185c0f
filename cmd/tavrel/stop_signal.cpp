#include "stop_signal.h"

#include <pthread.h>

namespace tavrel::cli {

StopSignal::StopSignal() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  watcher_ = std::thread([this] { Watch(); });
}

void StopSignal::Watch() {
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (releasing_.load(std::memory_order_acquire)) return;
    source_.request_stop();  // only the first one has an effect
  }
}

void StopSignal::Release() {
  if (releasing_.exchange(true, std::memory_order_acq_rel)) return;
  // Wake the watcher with a signal aimed at it alone; it sees releasing_ and ends.
  pthread_kill(watcher_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  watcher_.join();
  // A signal that came in after the watcher ended still belongs to the shutdown: take it.
  const timespec none{};
  while (sigtimedwait(&set_, nullptr, &none) > 0) {
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  // The signals stay blocked: one that arrives between here and the process's exit stays
  // pending and ends with the process, so that a second signal never turns an orderly
  // shutdown into a kill (exit status 143 or 130 instead of 0).
}

}  // namespace tavrel::cli
