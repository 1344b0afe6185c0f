#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tavrel::testsupport {

Process::Process(const std::string& path, const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    std::perror("testsupport: pipe");
    std::abort();
  }
  std::vector<std::string> argv_store;
  argv_store.push_back(path);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    std::perror("testsupport: fork");
    std::abort();
  }
  if (pid_ == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // A test runner may block or ignore signals; the child starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_reader_ = std::thread([this, fd = out_pipe[0]] { Pump(fd, out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { Pump(fd, err_); });
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

void Process::Pump(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lk(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
  close(fd);
  {
    std::lock_guard lk(mu_);
    --open_streams_;
  }
  cv_.notify_all();
}

bool Process::WaitStdout(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return pred(out_) || open_streams_ == 0; });
  return pred(out_);
}

bool Process::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
  return WaitStdout([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
}

void Process::Signal(int sig) const {
  kill(pid_, sig);
}

int Process::Wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return open_streams_ == 0; })) kill(pid_, SIGKILL);
  }
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  out_reader_.join();
  err_reader_.join();
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return *status_;
}

std::string Process::Out() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Process::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

Process::Result Process::Run(const std::string& path, const std::vector<std::string>& args) {
  Process p(path, args);
  const int status = p.Wait();
  return {status, p.Out(), p.Err()};
}

uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("testsupport: free port");
    std::abort();
  }
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace tavrel::testsupport
