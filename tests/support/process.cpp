#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"

namespace tavrel::testsupport {

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "testsupport: %s: %s\n", what.c_str(), base::ErrnoText(errno).c_str());
  std::abort();
}

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to execute for name: name itself when it holds a slash, else its first executable
// match in PATH, else "". Looked up before fork, since the child of a threaded process may
// only make async-signal-safe calls.
std::string Resolve(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string file = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (Executable(file)) return file;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

int OpenOrDie(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + path);
  return fd;
}

}  // namespace

Process::Process(std::vector<std::string> argv, const ProcessOptions& options) {
  if (argv.empty()) {
    std::fprintf(stderr, "testsupport: Process needs a program\n");
    std::abort();
  }
  const std::string program = Resolve(argv[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  const int in = OpenOrDie(options.stdin_path, O_RDONLY);
  const int out_copy = options.stdout_path.empty()
                           ? -1
                           : OpenOrDie(options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
  const int err_copy = options.stderr_path.empty()
                           ? -1
                           : OpenOrDie(options.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) Die("pipe");

  pid_ = ::fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    ::dup2(in, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Descriptors the test opened without O_CLOEXEC (sockets, listeners) stay with the test.
    ::close_range(3, UINT_MAX, 0);
    // A test runner may block or ignore signals; the child starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    // The forked child has a single thread, so the process-wide calls are safe here.
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
      ::signal(sig, SIG_DFL);  // NOLINT(concurrency-mt-unsafe)
    }
    if (!program.empty()) ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_reader_ =
      std::thread([this, fd = out_pipe[0], out_copy] { Pump(fd, out_copy, &out_, &out_open_); });
  err_reader_ =
      std::thread([this, fd = err_pipe[0], err_copy] { Pump(fd, err_copy, &err_, &err_open_); });
  waiter_ = std::thread([this] { AwaitExit(); });
}

Process::~Process() {
  // Not reaped yet, so the pid is still the child's (at worst a zombie that ignores this).
  if (!Wait(std::chrono::milliseconds(0))) ::kill(pid_, SIGKILL);
  waiter_.join();
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  out_reader_.join();
  err_reader_.join();
}

void Process::Pump(int fd, int copy_fd, std::string* into, bool* open) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The file first: once the text shows in memory, it is in the file too.
    for (ssize_t done = 0; copy_fd >= 0 && done < n;) {
      const ssize_t w = ::write(copy_fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    {
      std::lock_guard lk(mu_);
      into->append(buf, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
  ::close(fd);
  if (copy_fd >= 0) ::close(copy_fd);
  {
    std::lock_guard lk(mu_);
    *open = false;
  }
  cv_.notify_all();
}

void Process::AwaitExit() {
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  // -1 only when the status is lost (the test process reaps children on its own).
  const int status = rc != 0                      ? -1
                     : info.si_code == CLD_EXITED ? info.si_status
                                                  : 128 + info.si_status;
  {
    std::lock_guard lk(mu_);
    status_ = status;
  }
  cv_.notify_all();
}

bool Process::WaitStdout(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return pred(out_) || !out_open_; });
  return pred(out_);
}

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds limit) {
  return WaitStdout([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
}

void Process::Signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return status_ && !out_open_ && !err_open_; })) {
    return std::nullopt;
  }
  return status_;
}

std::string Process::Out() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Process::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

Process::Result Process::Run(std::vector<std::string> argv, std::chrono::milliseconds limit,
                             const ProcessOptions& options) {
  Process p(std::move(argv), options);
  Result r;
  r.status = p.Wait(limit);
  if (!r.status) {
    p.Signal(SIGKILL);
    p.Wait();  // the output up to the kill
  }
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

bool OnPath(std::string_view name) {
  return name.find('/') == std::string_view::npos && !Resolve(name).empty();
}

}  // namespace tavrel::testsupport
