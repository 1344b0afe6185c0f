// RedisPool: a small pool of blocking hiredis connections to one server.
//
// Commands borrow a connection, send, read the replies and give it back; a connection that saw
// an I/O or protocol error is dropped instead of returned, so the next borrow reconnects. An
// idle connection may have died with the server meanwhile: an exchange that fails on one is
// tried once more on a fresh connection.
// Connecting and every command are bounded by time-outs of a few seconds, so no caller hangs
// on a dead server. AUTH is sent on every new connection when a password is set; the password
// is never logged. All members are safe from any thread; `mu` guards the idle list only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/redis_store.h"

struct redisContext;
struct redisReply;

namespace tavrel::store {

// One reply of the server, copied out of hiredis.
struct RedisReply {
  enum class Kind { kNil, kStatus, kError, kString, kInteger, kArray };
  Kind kind = Kind::kNil;
  std::string str;  // Status, Error, String
  long long integer = 0;
  std::vector<RedisReply> elements;  // Array

  bool IsNil() const { return kind == Kind::kNil; }
};

struct RedisConnDeleter {
  void operator()(redisContext* c) const;
};
using RedisConn = std::unique_ptr<redisContext, RedisConnDeleter>;

// The SET option for a TTL ({"EX", s}, {"PX", ms} or nothing).
std::vector<std::string> TTLSetOption(std::chrono::nanoseconds ttl);
// The EXPIRE argument for a TTL, or nothing when no EXPIRE is to be sent.
std::optional<long long> TTLExpireSeconds(std::chrono::nanoseconds ttl);

class RedisPool {
 public:
  explicit RedisPool(RedisOptions opts);
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Sends the commands as one pipeline and returns their replies in order. A server error
  // reply is a reply, not a failure; the result fails only when the exchange itself failed.
  base::Result<std::vector<RedisReply>> Pipeline(
      const std::vector<std::vector<std::string>>& commands);

  // One command; a server error reply becomes the error.
  base::Result<RedisReply> Command(const std::vector<std::string>& args);

  // A fresh connection that does not belong to the pool (for subscriptions). read_timeout 0
  // leaves reads unbounded.
  base::Result<RedisConn> Connect(std::chrono::milliseconds read_timeout);

  // Drops the idle connections; later borrows fail.
  void Close();

 private:
  // A connection and whether it came from the idle list.
  base::Result<std::pair<RedisConn, bool>> Borrow();
  base::Result<std::vector<RedisReply>> Exchange(
      redisContext* c, const std::vector<std::vector<std::string>>& commands);
  void GiveBack(RedisConn c);

  const RedisOptions opts_;
  std::string host_;
  int port_ = 6379;
  std::string endpoint_;  // "host:port" as connected to, or the address as given when invalid
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<RedisConn> idle_;
  bool closed_ = false;
};

// Copies a hiredis reply.
RedisReply CopyReply(const redisReply* r);

// Appends one command to c's output buffer (binary-safe).
int AppendCommand(redisContext* c, const std::vector<std::string>& args);

// A hiredis or strerror text ("Connection refused", "Server closed the connection") as the
// lower-case phrase our error messages are made of.
std::string ErrorPhrase(std::string_view text);

// The failure recorded on c as such a phrase, or fallback when c records none.
base::Error ConnError(const redisContext* c, std::string_view fallback);

}  // namespace tavrel::store
