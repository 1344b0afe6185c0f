/*
 * Keeps dialog ownership, dialogs, media mappings and RTP metadata under Redis keys, and carries
 * publish/subscribe traffic. Plain operations build a key from a prefix and an id, run through the
 * shared RedisPool and turn the reply into a Result; a missing key is an empty optional, not an
 * error. A subscription has its own connection, never returned to the pool, and a thread that
 * fills a PayloadChannel and resubscribes after a failure. Close stops and joins those threads
 * before closing the pool, because they connect through it.
 */
#include "store/redis_store.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <condition_variable>

#include "base/log.h"

namespace tavrel::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kOwnerPrefix = "tavrel:owner:";
constexpr std::string_view kDialogPrefix = "tavrel:dialog:";
constexpr std::string_view kMediaPrefix = "tavrel:media:";
// This prefix extends kMediaPrefix, so the two kinds of key stay apart only while no media address
// begins with "call:".
constexpr std::string_view kMediaCallPrefix = "tavrel:media:call:";
constexpr std::string_view kRTPMetaPrefix = "tavrel:rtpmeta:";

// Bounds how long nextReply can sit in poll before it looks at its stop token again.
constexpr milliseconds kPollInterval{200};
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kMaxBackoff{5000};

std::string key(std::string_view prefix, std::string_view id) {
  std::string k;
  k.reserve(prefix.size() + id.size());
  k.append(prefix).append(id);
  return k;
}

// The first error reply among replies, if any.
base::Status firstFailure(const std::vector<RedisReply>& replies) {
  for (const auto& r : replies) {
    if (r.kind == RedisReply::Kind::Error) return base::fail(r.str);
  }
  return {};
}

// Sleeps for d unless st is stopped first; returns false when stopped.
bool sleepFor(std::stop_token st, milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate is always false, so a spurious wake-up goes back to waiting and wait_for returns
  // false on timeout and stop alike. The token check is what tells the two apart.
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

// Waits for the next reply on a subscribed connection, polling so that st is honoured.
// Returns nothing when stopped, the error when the connection failed.
base::Result<std::optional<RedisReply>> nextReply(redisContext* c, std::stop_token st) {
  while (!st.stop_requested()) {
    void* raw = nullptr;
    // Parsed input is tried before polling because one read can bring several messages. Polling
    // first would leave the buffered ones waiting until more bytes arrive.
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK) {
      return base::fail(c->errstr[0] ? std::string(c->errstr) : "protocol error");
    }
    if (raw != nullptr) {
      RedisReply r = copyReply(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      return std::optional<RedisReply>(std::move(r));
    }
    pollfd pfd{c->fd, POLLIN, 0};
    // A timeout or EINTR just goes round the loop again, which rechecks the stop token.
    const int n = ::poll(&pfd, 1, static_cast<int>(kPollInterval.count()));
    if (n < 0 && errno != EINTR) return base::fail("poll failed");
    if (n > 0 && redisBufferRead(c) != REDIS_OK) {
      return base::fail(c->errstr[0] ? std::string(c->errstr) : "connection lost");
    }
  }
  return std::optional<RedisReply>();
}

// Opens a connection and subscribes it to channel, waiting for the confirmation.
base::Result<RedisConn> subscribe(RedisPool& pool, const std::string& channel, std::stop_token st) {
  // Zero sets no read timeout: a quiet channel is normal, and nextReply does its own waiting with
  // poll.
  auto conn = pool.connect(milliseconds(0));
  if (!conn) return base::fail(conn.error());
  if (appendCommand(conn->get(), {"SUBSCRIBE", channel}) != REDIS_OK) {
    return base::fail("subscribe: cannot queue command");
  }
  int done = 0;
  if (redisBufferWrite(conn->get(), &done) != REDIS_OK || !done) {
    return base::fail(std::string((*conn)->errstr));
  }
  auto confirm = nextReply(conn->get(), st);
  if (!confirm) return base::fail(confirm.error());
  if (!*confirm) return base::fail("stopped");
  const RedisReply& r = **confirm;
  if (r.kind == RedisReply::Kind::Error) return base::fail(r.str);
  // The confirmation is an array whose first element is "subscribe"; anything else means the
  // connection is not in subscribed state.
  if (r.kind != RedisReply::Kind::Array || r.elements.empty() || r.elements[0].str != "subscribe") {
    return base::fail("unexpected reply to SUBSCRIBE");
  }
  return conn;
}

// Delivers messages from a subscribed connection until it fails or st stops.
base::Status receiveLoop(redisContext* c, PayloadChannel& q, std::stop_token st) {
  while (true) {
    auto next = nextReply(c, st);
    if (!next) return base::fail(next.error());
    if (!*next) return {};
    const RedisReply& r = **next;
    if (r.kind != RedisReply::Kind::Array || r.elements.empty()) {
      return base::fail("unexpected reply on subscription");
    }
    // A published message arrives as three elements: "message", the channel and the payload. Other
    // notices are ignored. The outcome of trySend is not checked, so a payload it refuses is not
    // offered again.
    if (r.elements[0].str == "message" && r.elements.size() == 3) {
      q.trySend(std::make_shared<const std::string>(r.elements[2].str));
    }
  }
}

// lost tells whether the loss of the subscription was already logged.
void subscriptionTask(std::stop_token st, RedisPool& pool, std::string channel,
                      std::shared_ptr<PayloadChannel> q, RedisConn first, bool lost) {
  // first may be empty, when the initial attempt in Subscribe failed; the loop then starts by
  // connecting.
  RedisConn conn = std::move(first);
  milliseconds backoff = kFirstBackoff;
  while (!st.stop_requested()) {
    if (!conn) {
      auto c = subscribe(pool, channel, st);
      if (!c) {
        // Logs only the first failure of an outage, so repeated retries stay quiet until the
        // subscription is restored.
        if (!lost) {
          base::log::warn("redis subscription lost", {{"channel", channel}, {"err", c.error()}});
          lost = true;
        }
        if (!sleepFor(st, backoff)) break;
        // Waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms until a subscription succeeds.
        backoff = std::min(backoff * 2, kMaxBackoff);
        continue;
      }
      conn = std::move(*c);
      if (lost) base::log::info("redis subscription restored", {{"channel", channel}});
      lost = false;
      backoff = kFirstBackoff;
    }
    auto res = receiveLoop(conn.get(), *q, st);
    conn.reset();
    // receiveLoop returns success only when stopped; an error falls through to reconnecting at the
    // top of the loop, without a wait before the first try.
    if (res || st.stop_requested()) break;
    base::log::warn("redis subscription lost", {{"channel", channel}, {"err", res.error()}});
    lost = true;
  }
  // Closing the channel on every way out of the loop tells the reader that no more payloads will
  // come.
  q->close();
}

}  // namespace

// Builds the expiry arguments for SET: 30 s gives EX 30, 1500 ms gives PX 1500, and 200 us is
// raised to PX 1 because Redis rejects a zero expiry. A ttl of zero or less adds nothing, so the
// key does not expire.
std::vector<std::string> ttlSetOption(nanoseconds ttl) {
  if (ttl <= nanoseconds::zero()) return {};
  if (ttl % seconds(1) == nanoseconds::zero()) {
    return {"EX", std::to_string(std::chrono::duration_cast<seconds>(ttl).count())};
  }
  const long long ms =
      std::max<long long>(1, std::chrono::duration_cast<milliseconds>(ttl).count());
  return {"PX", std::to_string(ms)};
}

// EXPIRE takes whole seconds, so the value is cut down but kept at 1 or more: 2500 ms gives 2, and
// 300 ms gives 1. With nullopt the caller sends no EXPIRE.
std::optional<long long> ttlExpireSeconds(nanoseconds ttl) {
  if (ttl <= nanoseconds::zero()) return std::nullopt;
  return std::max<long long>(1, std::chrono::duration_cast<seconds>(ttl).count());
}

RedisStore::RedisStore(RedisOptions opts) : pool_(std::move(opts)) {}

RedisStore::~RedisStore() {
  Close();
}

std::unique_ptr<RedisStore> NewRedis(RedisOptions opts) {
  return std::make_unique<RedisStore>(std::move(opts));
}

base::Status RedisStore::setWithTTL(std::string k, std::string value, nanoseconds ttl) {
  std::vector<std::string> cmd{"SET", std::move(k), std::move(value)};
  for (auto& o : ttlSetOption(ttl)) cmd.push_back(std::move(o));
  auto r = pool_.command(cmd);
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<std::optional<std::string>> RedisStore::get(std::string k) {
  auto r = pool_.command({"GET", std::move(k)});
  if (!r) return base::fail(r.error());
  if (r->isNil()) return std::optional<std::string>();
  // Error replies were already turned into failures by command, so this catches only other
  // unexpected kinds.
  if (r->kind != RedisReply::Kind::String) return base::fail("unexpected reply to GET");
  return std::optional<std::string>(std::move(r->str));
}

// NX makes the server test and set in one step, so of several nodes racing for a call only one
// gets true. Redis answers nil when the key exists, which gives false even if the same node
// already holds the claim.
base::Result<bool> RedisStore::ClaimDialog(std::string_view callID, std::string_view nodeID,
                                           nanoseconds ttl) {
  std::vector<std::string> cmd{"SET", key(kOwnerPrefix, callID), std::string(nodeID)};
  for (auto& o : ttlSetOption(ttl)) cmd.push_back(std::move(o));
  cmd.emplace_back("NX");
  auto r = pool_.command(cmd);
  if (!r) return base::fail(r.error());
  return !r->isNil();
}

base::Status RedisStore::SetDialog(const dialog::Dialog& d, nanoseconds ttl) {
  return setWithTTL(key(kDialogPrefix, d.CallID), ToJSON(toDialogDTO(d)), ttl);
}

base::Result<std::optional<dialog::Dialog>> RedisStore::GetDialog(std::string_view callID) {
  auto v = get(key(kDialogPrefix, callID));
  if (!v) return base::fail(v.error());
  if (!*v) return std::optional<dialog::Dialog>();
  auto dto = DialogDTOFromJSON(**v);
  if (!dto) return base::fail(dto.error());
  return std::optional<dialog::Dialog>(fromDialogDTO(*dto));
}

// Writes the mapping both ways: address to call ID as a string, and call ID to its addresses as a
// set. The commands share one round trip but are not a transaction, so an earlier one stays
// applied if a later one fails.
base::Status RedisStore::SetMediaCallID(std::string_view mediaAddr, std::string_view callID,
                                        nanoseconds ttl) {
  const std::string setKey = key(kMediaCallPrefix, callID);
  std::vector<std::vector<std::string>> cmds;
  std::vector<std::string> set{"SET", key(kMediaPrefix, mediaAddr), std::string(callID)};
  for (auto& o : ttlSetOption(ttl)) set.push_back(std::move(o));
  cmds.push_back(std::move(set));
  cmds.push_back({"SADD", setKey, std::string(mediaAddr)});
  // SADD leaves a set's expiry as it was, so the expiry is renewed each time an address is added.
  if (auto secs = ttlExpireSeconds(ttl)) cmds.push_back({"EXPIRE", setKey, std::to_string(*secs)});
  auto replies = pool_.pipeline(cmds);
  if (!replies) return base::fail(replies.error());
  // pipeline hands back error replies as ordinary values, so they have to be looked for here.
  return firstFailure(*replies);
}

base::Result<std::optional<std::string>> RedisStore::GetCallIDForMedia(std::string_view mediaAddr) {
  return get(key(kMediaPrefix, mediaAddr));
}

// Redis answers SMEMBERS on a missing key with an empty array, so an unknown call gives an empty
// list. The order of the addresses is unspecified.
base::Result<std::vector<std::string>> RedisStore::GetMediaAddrsForCall(std::string_view callID) {
  auto r = pool_.command({"SMEMBERS", key(kMediaCallPrefix, callID)});
  if (!r) return base::fail(r.error());
  std::vector<std::string> out;
  if (r->kind != RedisReply::Kind::Array) return out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) out.push_back(std::move(e.str));
  return out;
}

base::Status RedisStore::SetRTPMeta(std::string_view k, const RTPMeta& meta, nanoseconds ttl) {
  return setWithTTL(key(kRTPMetaPrefix, k), ToJSON(meta), ttl);
}

base::Result<std::optional<RTPMeta>> RedisStore::GetRTPMeta(std::string_view k) {
  auto v = get(key(kRTPMetaPrefix, k));
  if (!v) return base::fail(v.error());
  if (!*v) return std::optional<RTPMeta>();
  auto meta = RTPMetaFromJSON(**v);
  if (!meta) return base::fail(meta.error());
  return std::optional<RTPMeta>(std::move(*meta));
}

// DEL of a missing key answers 0, not an error, so repeating the call is harmless. The
// address-to-call keys are not touched and go when their own ttl runs out.
base::Status RedisStore::ExpireCall(std::string_view callID) {
  auto replies = pool_.pipeline({{"DEL", key(kDialogPrefix, callID)},
                                 {"DEL", key(kOwnerPrefix, callID)},
                                 {"DEL", key(kRTPMetaPrefix, callID)},
                                 {"DEL", key(kMediaCallPrefix, callID)}});
  if (!replies) return base::fail(replies.error());
  return firstFailure(*replies);
}

// Removes nothing and reports nothing evicted; entries stored with a positive ttl are expired by
// Redis itself.
base::Result<std::vector<EvictedEntry>> RedisStore::EvictOlderThan(base::TimePoint) {
  return std::vector<EvictedEntry>{};
}

base::Status RedisStore::Publish(std::stop_token stop, std::string_view channel,
                                 std::string_view payload) {
  // The token is checked only here; a PUBLISH already under way is not interrupted by it.
  if (stop.stop_requested()) return base::fail("publish: stopped");
  auto r = pool_.command({"PUBLISH", std::string(channel), std::string(payload)});
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<std::shared_ptr<PayloadChannel>> RedisStore::Subscribe(std::stop_token stop,
                                                                    std::string_view channel) {
  auto q = std::make_shared<PayloadChannel>(kSubscriberQueueCapacity);
  std::string ch(channel);
  // Subscribe at once so that whatever is published after this returns is delivered; a
  // failure here is retried by the task.
  auto first = subscribe(pool_, ch, stop);
  const bool lost = !first;
  RedisConn conn = first ? std::move(*first) : RedisConn();
  if (lost) {
    base::log::warn("redis subscription lost", {{"channel", ch}, {"err", first.error()}});
  }
  std::lock_guard lk(subsMu_);
  // Checked under the same lock that Close uses to take subs_, so no thread can be added after
  // Close has collected them.
  if (closed_) {
    q->close();
    return q;
  }
  subs_.emplace_back(
      [this, stop, lost, ch = std::move(ch), q, c = std::move(conn)](std::stop_token own) mutable {
        // Merges the caller's token with the jthread's own, so either one ends the task. A
        // callback registered on an already stopped token runs at once, so an early stop is not
        // missed.
        std::stop_source both;
        std::stop_callback fromCaller(stop, [&] { both.request_stop(); });
        std::stop_callback fromStore(own, [&] { both.request_stop(); });
        subscriptionTask(both.get_token(), pool_, std::move(ch), q, std::move(c), lost);
      });
  return q;
}

base::Status RedisStore::Close() {
  std::vector<std::jthread> subs;
  {
    std::lock_guard lk(subsMu_);
    if (closed_) return {};
    closed_ = true;
    subs.swap(subs_);
  }
  // All threads are asked to stop before the first join, so their remaining waits overlap instead
  // of adding up.
  for (auto& t : subs) t.request_stop();
  subs.clear();  // joins
  pool_.close();
  return {};
}

}  // namespace tavrel::store
