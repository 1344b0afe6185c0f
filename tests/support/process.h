// Test support: one child program that a test starts, talks to through its output, signals
// and waits for (the tavrel binaries, SIPp, redis-server, promtool, openssl).
//
// A Process forks and executes argv with standard input from a file (/dev/null by default).
// Two reader threads of its own collect standard output and error in memory, and also copy
// them to files when the options name them, so a person can read them after a failure. A
// third thread notices the child's end. Waits take a safety limit (see support/wait.h).
//
// Ownership: the Process owns the child. Its destructor kills a child still running
// (SIGKILL), reaps it and joins the threads, so the child never outlives the object (a
// descendant that keeps the child's output open holds the destructor until it closes it). The
// child is reaped only there, so its pid stays valid (and Signal harmless) until then.
// Thread-safety: every method may be called from any thread; the collected output and the
// exit status are guarded by an internal mutex.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace tavrel::testsupport {

// Where a Process reads its input, and the files that also receive its output.
struct ProcessOptions {
  std::string stdin_path = "/dev/null";
  // When set, standard output (error) is also written to this file, truncated first. "= {}"
  // lets designated initializers leave them out without GCC's missing-initializer warning.
  std::string stdout_path = {};
  std::string stderr_path = {};
};

class Process {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with argv as its arguments. A
  // program that cannot be executed ends with status 127. Aborts the test program when it
  // cannot fork or open the options' files.
  explicit Process(std::vector<std::string> argv, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits until pred(standard output so far) holds, standard output ends, or limit passes.
  // Returns whether pred held.
  bool WaitStdout(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds limit = kWaitLimit);
  // Waits until text appears on standard output; see WaitStdout.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds limit = kWaitLimit);

  void Signal(int sig) const;

  // Waits until the child has ended and both of its output streams are closed (the output
  // is then complete). Returns the exit status, 128 + the signal number when a signal ended
  // it, or nothing when limit passed first (the child keeps running until the destructor).
  std::optional<int> Wait(std::chrono::milliseconds limit = kWaitLimit);

  // Everything collected so far.
  std::string Out() const;
  std::string Err() const;

  // Runs argv to completion. status is empty when the program had not ended within limit;
  // it is then killed and out and err hold what it wrote until then.
  struct Result {
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  static Result Run(std::vector<std::string> argv, std::chrono::milliseconds limit = kWaitLimit,
                    const ProcessOptions& options = {});

 private:
  // Reads fd until it ends into *into, copying to copy_fd when it is open.
  void Pump(int fd, int copy_fd, std::string* into, bool* open);
  // Waits for the child's end without reaping it and records the status.
  void AwaitExit();

  pid_t pid_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::string out_;
  std::string err_;
  bool out_open_ = true;
  bool err_open_ = true;
  std::optional<int> status_;

  // Started last, once everything they touch exists.
  std::thread out_reader_;
  std::thread err_reader_;
  std::thread waiter_;
};

// Whether an executable of that name is in a folder of PATH.
bool OnPath(std::string_view name);

}  // namespace tavrel::testsupport
