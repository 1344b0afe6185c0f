// Test helpers for whole-program tests: child processes, free ports, HTTP scrapes and the
// Prometheus text exposition.
//
// A Process is one child started with fork/exec, its standard output and error going to files.
// The destructor ends a child that is still running (SIGKILL to its own pid) and reaps it.
// Not thread-safe; one owner per Process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::e2e {

class Process {
 public:
  // Starts argv[0] (looked up in PATH when it has no slash) with the given arguments.
  Process(const std::vector<std::string>& argv, const std::string& stdout_path,
          const std::string& stderr_path, const std::string& stdin_path = "/dev/null");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The exit status (128 + signal for a signalled child), or nothing when still running at
  // the deadline.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs argv to completion (at most timeout) and returns its exit status and standard output;
// status -1 when it did not end in time (it is then killed).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     const std::string& stdin_path = "/dev/null");

// Whether an executable of that name is on PATH.
bool OnPath(std::string_view name);

// A port that was free on 127.0.0.1 for the protocol (SOCK_DGRAM or SOCK_STREAM) a moment ago.
int FreePort(int sock_type);

// Whether a UDP socket is bound to 127.0.0.1:port (binding it fails).
bool UDPPortBound(int port);

// GET http://127.0.0.1:port/path; nothing when the connection fails.
std::optional<std::string> HTTPGet(int port, const std::string& path);

// Waits until pred holds or the timeout passes, checking every few milliseconds.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// A fresh temporary directory for one test.
std::string TempDir();

// One sample line of the text exposition.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};
std::vector<Sample> ParseExposition(const std::string& text);

// Sum of the samples named name whose labels include every pair of want.
double Sum(const std::vector<Sample>& samples, const std::string& name,
           const std::map<std::string, std::string>& want = {});

// The sample lines (text as exposed) of the given names, sorted, for comparing two expositions.
std::vector<std::string> LinesOf(const std::string& text, const std::vector<std::string>& names);

}  // namespace tavrel::e2e
