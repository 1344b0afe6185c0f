// A redis-server of the test's own on a free loopback port, for the Redis store tests, the
// two-node cluster tests and the store benchmarks. The server keeps nothing on disk.
//
// Ownership: a RedisServer owns its server process; Stop and the destructor kill it (SIGKILL,
// so nothing is flushed), and Start may run it again on the same port. Not thread-safe: one
// owner starts and stops it, while any thread may connect to Addr().
#pragma once

#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "support/ports.h"
#include "support/process.h"
#include "support/wait.h"

namespace tavrel::store::testing {

inline constexpr const char* kRedisServerPath = "/usr/bin/redis-server";

inline bool HaveRedisServer() {
  return ::access(kRedisServerPath, X_OK) == 0;
}

class RedisServer {
 public:
  explicit RedisServer(std::string password = "")
      : port_(testsupport::FreePort()), password_(std::move(password)) {}

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts the server and waits until it answers PING.
  bool Start() {
    std::vector<std::string> argv{
        kRedisServerPath, "--port", std::to_string(port_), "--bind", "127.0.0.1",
        "--save",         "",       "--appendonly",        "no"};
    if (!password_.empty()) {
      argv.push_back("--requirepass");
      argv.push_back(password_);
    }
    server_.emplace(std::move(argv));
    return testsupport::WaitUntil([&] { return Answers(); });
  }

  // Freezes the server with SIGSTOP: the kernel still accepts connections for it, but nothing
  // answers, the way a hung or overloaded server looks to its clients.
  void Pause() const {
    if (server_) server_->Signal(SIGSTOP);
  }
  void Resume() const {
    if (server_) server_->Signal(SIGCONT);
  }

  void Stop() { server_.reset(); }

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
  std::optional<testsupport::Process> server_;
};

}  // namespace tavrel::store::testing
