/*
 * Opens blocking hiredis connections to one Redis server and runs batches of commands on them,
 * handing replies back as plain values. Command wraps a single command into Pipeline, which
 * borrows a connection, lets Exchange queue everything and read one reply per command, and gives
 * the connection back only after success. The idle list and the closed flag share one mutex, which
 * is not held while connecting or exchanging. The address is parsed once in the constructor, and a
 * bad one shows up as an error from Connect.
 */
#include "redis_pool.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <charconv>

#include "base/format.h"

namespace tavrel::store {
namespace {

// Splits milliseconds into the seconds and microseconds a timeval holds: 1500 ms gives tv_sec 1
// and tv_usec 500000.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The failure of a blocking call on c; saved_errno is errno right after it. A socket time-out
// surfaces from hiredis as EAGAIN, whose text ("resource temporarily unavailable") would hide
// that the server simply did not answer in time.
base::Error IOError(const redisContext* c, int saved_errno, std::chrono::milliseconds timeout,
                    std::string_view fallback) {
  if (c != nullptr && c->err == REDIS_ERR_IO &&
      (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
    return base::Error("timed out after " + base::FormatDuration(timeout));
  }
  return ConnError(c, fallback);
}

}  // namespace

std::string ErrorPhrase(std::string_view text) {
  std::string s(text);
  // Only a capital that starts a word is lowered: "ERR" or "NOAUTH" stay as they are.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] += 'a' - 'A';
  return s;
}

base::Error ConnError(const redisContext* c, std::string_view fallback) {
  if (c != nullptr && c->err != 0) return base::Error(ErrorPhrase(c->errstr));
  return base::Error(std::string(fallback));
}

void RedisConnDeleter::operator()(redisContext* c) const {
  redisFree(c);
}

// Copies by type and recurses into arrays, so the result owns its text and outlives the hiredis
// reply, which the caller still has to free. A null r comes back as kNil, the kind a new
// RedisReply starts with.
RedisReply CopyReply(const redisReply* r) {
  RedisReply out;
  if (r == nullptr) return out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(CopyReply(r->element[i]));
      break;
    default:
      // Nil replies land here, and so does any type not listed above.
      out.kind = RedisReply::Kind::kNil;
  }
  return out;
}

// argv points into args without copying, which is enough because hiredis formats the whole command
// into its output buffer before returning. Nothing goes to the socket yet.
int AppendCommand(redisContext* c, const std::vector<std::string>& args) {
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

// Splits the address into host and port, keeping 6379 when no port is given: "[::1]:6380" gives
// host "::1" and port 6380, ":7000" gives localhost and 7000. An IPv6 address needs the brackets,
// since without them the last colon is taken as the separator. A bad port does not throw; it is
// remembered as port_ -1.
RedisPool::RedisPool(RedisOptions opts) : opts_(std::move(opts)) {
  std::string_view a = opts_.addr;
  std::string_view host = a;
  std::string_view port;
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
    // The whole text must be a number from 1 to 65535, so "6379x" and "0" are both refused.
    if (ec == std::errc() && end == port.data() + port.size() && p > 0 && p < 65536) {
      port_ = p;
    } else {
      port_ = -1;
    }
  }
  if (port_ < 0) {
    endpoint_ = opts_.addr;
  } else {
    const bool v6 = host_.find(':') != std::string::npos;
    endpoint_ = (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  }
}

RedisPool::~RedisPool() {
  Close();
}

base::Result<RedisConn> RedisPool::Connect(std::chrono::milliseconds read_timeout) {
  const std::string what = "connect " + endpoint_;
  if (port_ < 0) return base::Fail(what + ": invalid address");
  const timeval tv = ToTimeval(opts_.connect_timeout);
  RedisConn c(redisConnectWithTimeout(host_.c_str(), port_, tv));
  if (!c) return base::Fail(what + ": cannot allocate context");
  // hiredis reports a failed connect through err on a non-null context, so this check is needed
  // besides the null one.
  if (c->err != 0) return base::Fail(ConnError(c.get(), "failed").Wrap(what));
  if (read_timeout.count() > 0) {
    const timeval rt = ToTimeval(read_timeout);
    if (redisSetTimeout(c.get(), rt) != REDIS_OK)
      return base::Fail(ConnError(c.get(), "failed").Wrap(what + ": set timeout"));
  }
  if (!opts_.password.empty()) {
    // Errors name the command only: the password stays out of every message.
    const char* argv[] = {"AUTH", opts_.password.c_str()};
    const size_t lens[] = {4, opts_.password.size()};
    auto* r = static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lens));
    if (r == nullptr) {
      return base::Fail(IOError(c.get(), errno, read_timeout, "no reply").Wrap("AUTH"));
    }
    // Copied first so that the hiredis reply is already freed when the error check returns.
    const RedisReply reply = CopyReply(r);
    freeReplyObject(r);
    if (reply.kind == RedisReply::Kind::kError) {
      return base::Fail(base::Error(reply.str).Wrap("AUTH"));
    }
  }
  return c;
}

// Takes the most recently returned idle connection, or opens one when there is none. The lock ends
// before Connect, which may last the whole connect time-out and would otherwise hold up the other
// borrowers.
base::Result<std::pair<RedisConn, bool>> RedisPool::Borrow() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail("client is closed");
    if (!idle_.empty()) {
      RedisConn c = std::move(idle_.back());
      idle_.pop_back();
      return std::pair(std::move(c), true);
    }
  }
  auto c = Connect(opts_.command_timeout);
  if (!c) return base::Fail(c.error());
  return std::pair(std::move(*c), false);
}

void RedisPool::GiveBack(RedisConn c) {
  if (!c || c->err != 0) return;
  std::lock_guard lk(mu_);
  // closed_ is checked again because Close may have run while c was out. c is then freed on
  // return, as it is when max_idle connections are already waiting.
  if (closed_ || idle_.size() >= opts_.max_idle) return;
  idle_.push_back(std::move(c));
}

base::Result<std::vector<RedisReply>> RedisPool::Exchange(
    redisContext* c, const std::vector<std::vector<std::string>>& commands) {
  // Everything is queued first; the first redisGetReply below then flushes it together. After a
  // failure, replies may still be unread on c, so it must not serve another exchange.
  for (const auto& cmd : commands) {
    if (AppendCommand(c, cmd) != REDIS_OK) {
      return base::Fail(ConnError(c, "failed").Wrap("queue command"));
    }
  }
  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK) {
      return base::Fail(IOError(c, errno, opts_.command_timeout, "no reply"));
    }
    replies.push_back(CopyReply(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  return replies;
}

base::Result<std::vector<RedisReply>> RedisPool::Pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  for (int attempt = 0;; ++attempt) {
    auto conn = Borrow();
    if (!conn) return base::Fail(conn.error());
    auto& [c, reused] = *conn;
    auto replies = Exchange(c.get(), commands);
    if (replies) {
      GiveBack(std::move(c));
      return replies;
    }
    // A connection just opened gets no second try, and the second attempt is the last. The failed
    // connection is freed as conn leaves scope instead of being given back.
    if (!reused || attempt > 0) return replies;
  }
}

base::Result<RedisReply> RedisPool::Command(const std::vector<std::string>& args) {
  auto replies = Pipeline({args});
  if (!replies) return base::Fail(replies.error());
  // front() exists because a successful exchange yields one reply per command.
  RedisReply r = std::move(replies->front());
  if (r.kind == RedisReply::Kind::kError) return base::Fail(r.str);
  return r;
}

// Connections out on loan are not touched; they are freed once their exchange ends. A second call
// changes nothing, so the destructor may follow an explicit Close.
void RedisPool::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  idle_.clear();
}

}  // namespace tavrel::store
