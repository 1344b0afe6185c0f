// A redis-server of the test's own on a free loopback port, stopped with the fixture.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>

namespace tavrel::store::testing {

inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool HaveRedisServer() {
  return ::access("/usr/bin/redis-server", X_OK) == 0;
}

class RedisServer {
 public:
  explicit RedisServer(std::string password = "")
      : port_(FreePort()), password_(std::move(password)) {}
  ~RedisServer() { Stop(); }

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts the server and waits until it answers PING (at most 10 s).
  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<std::string> args{
          "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
          "--save",       "",       "--appendonly",        "no"};
      if (!password_.empty()) {
        args.push_back("--requirepass");
        args.push_back(password_);
      }
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/usr/bin/redis-server", argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Answers()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Freezes the server with SIGSTOP: the kernel still accepts connections for it, but nothing
  // answers, the way a hung or overloaded server looks to its clients.
  void Pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool Answers() const {
    redisContext* c = redisConnect("127.0.0.1", port_);
    if (c == nullptr) return false;
    bool ok = false;
    if (c->err == 0) {
      auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
      ok = r != nullptr;  // NOAUTH is an answer too
      if (r) freeReplyObject(r);
    }
    redisFree(c);
    return ok;
  }

  int port_;
  std::string password_;
  pid_t pid_ = -1;
};

}  // namespace tavrel::store::testing
