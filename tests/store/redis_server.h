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

  // What a test reads of a reply: a string, or the integers of an array.
  struct Reply {
    std::string str;
    std::vector<long long> integers;
  };
  // One command straight to the server on a connection of its own, through hiredis rather
  // than the store under test; nothing when the server cannot be reached or does not answer.
  std::optional<Reply> Command(const std::vector<std::string>& args) const {
    redisContext* c = redisConnect("127.0.0.1", port_);
    if (c == nullptr) return std::nullopt;
    std::optional<Reply> out;
    if (c->err == 0) {
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      auto* r = static_cast<redisReply*>(
          redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
      if (r != nullptr) {
        out.emplace();
        if (r->type == REDIS_REPLY_STRING) out->str.assign(r->str, r->len);
        for (size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) {
          out->integers.push_back(r->element[i]->integer);
        }
        freeReplyObject(r);
      }
    }
    redisFree(c);
    return out;
  }

 private:
  // NOAUTH is an answer too.
  bool Answers() const { return Command({"PING"}).has_value(); }

  int port_;
  std::string password_;
  std::optional<testsupport::Process> server_;
};

}  // namespace tavrel::store::testing
