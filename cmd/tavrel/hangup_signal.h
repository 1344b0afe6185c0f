// HangupSignal: SIGHUP as a request to reopen output files (after a log rotation) instead of
// its default action, which ends the process.
//
// The constructor blocks SIGHUP in the calling thread, so every thread started after it
// inherits the block; construct it on the main thread before any other thread starts (before
// StopSignal, whose watcher would otherwise take the default action). Watch starts a watcher
// thread that takes each SIGHUP with sigwait and calls fn on that thread. Release ends the
// watcher, restores the default action and unblocks SIGHUP in the calling thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace tavrel::cli {

class HangupSignal {
 public:
  HangupSignal();
  ~HangupSignal() { Release(); }
  HangupSignal(const HangupSignal&) = delete;
  HangupSignal& operator=(const HangupSignal&) = delete;

  // Once, from the thread that constructed it.
  void Watch(std::function<void()> fn);
  // Idempotent.
  void Release();

 private:
  sigset_t set_{};
  std::atomic<bool> releasing_{false};
  std::thread watcher_;
};

}  // namespace tavrel::cli
