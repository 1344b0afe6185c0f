// Test support: runs a program as a child process with its standard output and error
// captured, so tests can wait for what it writes, signal it and collect its exit status.
// Output is collected by two reader threads; every member is safe from the test thread while
// they run. The destructor kills a child that is still running.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testsupport {

class Process {
 public:
  // Starts path with args (argv[0] is path). Aborts the test program if it cannot fork.
  Process(const std::string& path, const std::vector<std::string>& args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits until pred(stdout so far) holds, the output ends, or limit passes (a safety net
  // against a hung child, not a measurement). Returns whether pred held.
  bool WaitStdout(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until text appears on standard output.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));

  void Signal(int sig) const;
  // Waits for the child to end (after limit it is killed) and both streams to close.
  // Returns the exit status, or 128 + the signal number when a signal ended it.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::string Out() const;
  std::string Err() const;

  // Runs path to completion and returns {status, stdout, stderr}.
  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  static Result Run(const std::string& path, const std::vector<std::string>& args);

 private:
  void Pump(int fd, std::string& into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::string out_;
  std::string err_;
  int open_streams_ = 2;
  std::thread out_reader_;
  std::thread err_reader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick), for a server a test
// starts.
uint16_t FreeLoopbackPort();

}  // namespace tavrel::testsupport
