/*
 * Lends hiredis connections to callers and runs batches of Redis commands over them. pipeline
 * borrows an idle connection or opens one, exchange queues the commands and reads one reply for
 * each, and the connection goes back to the idle list only after the whole batch was read. Replies
 * are copied into RedisReply values so that the hiredis originals can be freed at once. mu_ guards
 * the idle list and the closed flag, but is not held while connecting or exchanging.
 */
#include "store/redis_pool.h"

#include <hiredis/hiredis.h>

#include <charconv>

namespace tavrel::store {
namespace {

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The remainder becomes microseconds, below one million as timeval needs: 1500 ms gives 1 s and
  // 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

base::Error contextError(const redisContext* c, std::string_view fallback) {
  if (c != nullptr && c->err != 0) return base::Error(c->errstr);
  return base::Error(std::string(fallback));
}

}  // namespace

void RedisConnDeleter::operator()(redisContext* c) const {
  redisFree(c);
}

// Copies nested arrays recursively, so the caller can free the original right after. Strings are
// copied by length and may hold zero bytes; a null reply yields a default RedisReply.
RedisReply copyReply(const redisReply* r) {
  RedisReply out;
  if (r == nullptr) return out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(copyReply(r->element[i]));
      break;
    default:
      out.kind = RedisReply::Kind::Nil;
  }
  return out;
}

// Explicit lengths let a value hold spaces or zero bytes without quoting. The pointers into args
// need to last only for this call, since hiredis formats the command into its output buffer;
// nothing is sent yet.
int appendCommand(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return redisAppendCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data());
}

RedisPool::RedisPool(RedisOptions opts) : opts_(std::move(opts)) {
  std::string_view a = opts_.addr;
  std::string_view host = a;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:6380" gives host ::1
  // and port 6380, while "cache:6380" is split at its last colon.
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    host = a.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < a.size() && a[close + 1] == ':') {
      port = a.substr(close + 2);
    }
  } else if (const auto colon = a.rfind(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  host_ = host.empty() ? "localhost" : std::string(host);
  if (!port.empty()) {
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // Trailing characters are refused too, so "6379x" and "70000" both set port_ to -1, which
    // connect reports as an invalid address.
    if (ec == std::errc() && end == port.data() + port.size() && p > 0 && p < 65536)
      port_ = p;
    else
      port_ = -1;
  }
}

RedisPool::~RedisPool() {
  close();
}

base::Result<RedisConn> RedisPool::connect(std::chrono::milliseconds readTimeout) {
  if (port_ < 0) return base::fail("invalid redis address " + opts_.addr);
  const timeval tv = toTimeval(opts_.connectTimeout);
  RedisConn c(redisConnectWithTimeout(host_.c_str(), port_, tv));
  if (!c) return base::fail("cannot allocate redis context");
  if (c->err != 0) return base::fail(contextError(c.get(), "connect failed"));
  if (readTimeout.count() > 0) {
    const timeval rt = toTimeval(readTimeout);
    if (redisSetTimeout(c.get(), rt) != REDIS_OK)
      return base::fail(contextError(c.get(), "set timeout"));
  }
  if (!opts_.password.empty()) {
    const char* argv[] = {"AUTH", opts_.password.c_str()};
    const size_t lens[] = {4, opts_.password.size()};
    auto* r = static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lens));
    if (r == nullptr) return base::fail(contextError(c.get(), "AUTH failed"));
    const RedisReply reply = copyReply(r);
    freeReplyObject(r);
    if (reply.kind == RedisReply::Kind::Error) return base::fail(reply.str);
  }
  return c;
}

base::Result<std::pair<RedisConn, bool>> RedisPool::borrow() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::fail("redis: client is closed");
    if (!idle_.empty()) {
      RedisConn c = std::move(idle_.back());
      idle_.pop_back();
      // true marks a reused connection, the only kind whose failure pipeline retries.
      return std::pair(std::move(c), true);
    }
  }
  auto c = connect(opts_.commandTimeout);
  if (!c) return base::fail(c.error());
  return std::pair(std::move(*c), false);
}

void RedisPool::giveBack(RedisConn c) {
  // A connection that is not kept is closed when c is destroyed.
  if (!c || c->err != 0) return;
  std::lock_guard lk(mu_);
  if (closed_ || idle_.size() >= opts_.maxIdle) return;
  idle_.push_back(std::move(c));
}

base::Result<std::vector<RedisReply>> RedisPool::exchange(
    redisContext* c, const std::vector<std::vector<std::string>>& commands) {
  for (const auto& cmd : commands) {
    if (appendCommand(c, cmd) != REDIS_OK) return base::fail(contextError(c, "append"));
  }
  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  // The first redisGetReply flushes all queued commands. Replies come in command order and each
  // must be read, or the next borrower would get a leftover one.
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK) return base::fail(contextError(c, "read reply"));
    replies.push_back(copyReply(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  return replies;
}

base::Result<std::vector<RedisReply>> RedisPool::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  for (int attempt = 0;; ++attempt) {
    auto conn = borrow();
    if (!conn) return base::fail(conn.error());
    auto& [c, reused] = *conn;
    auto replies = exchange(c.get(), commands);
    if (replies) {
      giveBack(std::move(c));
      return replies;
    }
    // An idle connection may have been dropped by the server unnoticed, so a failure on one earns
    // a single second attempt with the whole batch. A fresh connection's failure is final. The
    // failed connection is destroyed here, not given back.
    if (!reused || attempt > 0) return replies;
  }
}

base::Result<RedisReply> RedisPool::command(const std::vector<std::string>& args) {
  auto replies = pipeline({args});
  if (!replies) return base::fail(replies.error());
  RedisReply r = std::move(replies->front());
  if (r.kind == RedisReply::Kind::Error) return base::fail(r.str);
  return r;
}

void RedisPool::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  idle_.clear();
}

}  // namespace tavrel::store
