// StopSignal: the process's stop signal, fired once by the first SIGINT or SIGTERM.
//
// The constructor blocks both signals in the calling thread, so every thread started after it
// inherits the block, and a watcher thread takes them with sigwait: the first one requests
// stop on token(); later ones are taken and ignored while the process shuts down. Release()
// ends the watcher and restores the default actions but leaves both signals blocked, so that a
// signal that arrives after it, while the process ends, is held and dropped at exit instead of
// killing the process: the exit status after a stop signal is always 0, however many follow.
// Construct it on the main thread before any other thread starts; Token() is safe from any
// thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace tavrel::cli {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal() { Release(); }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  // Idempotent.
  void Release();

 private:
  void Watch();

  sigset_t set_{};
  std::stop_source source_;
  std::atomic<bool> releasing_{false};
  std::thread watcher_;
};

}  // namespace tavrel::cli
