/*
 * Turns store calls into Redis commands on the shared pool and their replies back into dialogs,
 * media mappings and RTP metadata. Single calls go through Run or RunPipeline, while Execute joins
 * the commands of many ops into one pipeline with AppendOpCommands and hands each op its slice of
 * the replies through ReadOpReplies, so those two must agree on what each kind sends. Subscribe
 * starts a thread per subscription that feeds a queue through ReceiveLoop and reconnects through
 * SubscribeConn. These threads use the pool, so Close joins them before closing it.
 */
#include "store/redis_store.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <cerrno>
#include <condition_variable>

#include "base/log.h"
#include "dialog_record.h"
#include "redis_pool.h"

namespace tavrel::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Owner keys hold the id of the node that claimed the call; dialog keys hold the dialog as JSON.
constexpr std::string_view kOwnerPrefix = "tavrel:owner:";
constexpr std::string_view kDialogPrefix = "tavrel:dialog:";
// Media keys map one media address to its call id. The media:call keys are the reverse, a Redis
// set of the addresses that belong to one call.
constexpr std::string_view kMediaPrefix = "tavrel:media:";
constexpr std::string_view kMediaCallPrefix = "tavrel:media:call:";
constexpr std::string_view kRTPMetaPrefix = "tavrel:rtpmeta:";

// The longest a quiet subscription waits in poll before it looks at its stop token again.
constexpr milliseconds kPollInterval{200};
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kMaxBackoff{5000};

std::string Key(std::string_view prefix, std::string_view id) {
  std::string k;
  k.reserve(prefix.size() + id.size());
  k.append(prefix).append(id);
  return k;
}

// "redis SET tavrel:owner:abc": the command and the key or channel it names, the context of its
// errors. The other arguments are values (whole payloads), so they stay out of messages.
std::string Describe(const std::vector<std::string>& cmd) {
  std::string s = "redis";
  for (size_t i = 0; i < cmd.size() && i < 2; ++i) s.append(" ").append(cmd[i]);
  return s;
}

// The context of an error of a pipeline: "redis SET k1, SADD k2, EXPIRE k2"; a run of one
// command is written once, "redis DEL k1 k2 k3", the way a single command would name them.
std::string Describe(const std::vector<std::vector<std::string>>& cmds) {
  std::string s = "redis";
  std::string_view last;
  for (const auto& cmd : cmds) {
    if (cmd.empty()) continue;
    if (cmd[0] != last) {
      if (!last.empty()) s += ',';
      s.append(" ").append(cmd[0]);
      // A view into cmds, not a copy; it stays valid because cmds outlives the loop.
      last = cmd[0];
    }
    if (cmd.size() > 1) s.append(" ").append(cmd[1]);
  }
  return s;
}

// One command; its errors say "redis <command> <key>: <cause>".
base::Result<RedisReply> Run(RedisPool& pool, const std::vector<std::string>& cmd) {
  auto r = pool.Command(cmd);
  if (!r) return base::Fail(r.error().Wrap(Describe(cmd)));
  return r;
}

// One pipeline. A failed exchange names every command sent; an error reply, the command it
// answers.
base::Status RunPipeline(RedisPool& pool, const std::vector<std::vector<std::string>>& cmds) {
  auto replies = pool.Pipeline(cmds);
  if (!replies) return base::Fail(replies.error().Wrap(Describe(cmds)));
  // A pipeline is not a transaction: when one command is answered with an error, the others may
  // still have taken effect. The first error in command order is the one returned.
  for (size_t i = 0; i < replies->size(); ++i) {
    const RedisReply& r = (*replies)[i];
    if (r.kind == RedisReply::Kind::kError) {
      return base::Fail(base::Error(r.str).Wrap(Describe(cmds[i])));
    }
  }
  return {};
}

// Sleeps for d unless st is stopped first; returns false when stopped.
bool SleepFor(std::stop_token st, milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // Nobody notifies cv and the predicate is always false, so the wait ends only by time-out or by
  // a stop, which wait_for watches through the token. The stop_requested check is what tells the
  // two apart.
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

// Waits for the next reply on a subscribed connection, polling so that st is honoured.
// Returns nothing when stopped, the error when the connection failed.
base::Result<std::optional<RedisReply>> NextReply(redisContext* c, std::stop_token st) {
  while (!st.stop_requested()) {
    void* raw = nullptr;
    // The reader is asked before poll because one socket read can bring in several replies. Those
    // already buffered would not make the socket readable again, and waiting first would delay
    // them until more data came.
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK) {
      return base::Fail(ConnError(c, "protocol error"));
    }
    if (raw != nullptr) {
      RedisReply r = CopyReply(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      return std::optional<RedisReply>(std::move(r));
    }
    // No complete reply is buffered yet. A time-out (n is 0) or EINTR just goes round the loop,
    // which checks the stop token again; a partly received reply stays in the reader until the
    // rest arrives.
    pollfd pfd{c->fd, POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(kPollInterval.count()));
    if (n < 0 && errno != EINTR) {
      return base::Fail("poll: " + ErrorPhrase(base::ErrnoText(errno)));
    }
    if (n > 0 && redisBufferRead(c) != REDIS_OK) {
      return base::Fail(ConnError(c, "connection lost"));
    }
  }
  return std::optional<RedisReply>();
}

// Opens a connection and subscribes it to channel, waiting for the confirmation.
base::Result<RedisConn> SubscribeConn(RedisPool& pool, const std::string& channel,
                                      std::stop_token st) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(cause.Wrap(Describe({"SUBSCRIBE", channel})));
  };
  // No read time-out is set, since a channel may be silent for any length of time; NextReply does
  // the waiting with poll.
  auto conn = pool.Connect(milliseconds(0));
  if (!conn) return fail(conn.error());
  if (AppendCommand(conn->get(), {"SUBSCRIBE", channel}) != REDIS_OK) {
    return fail(ConnError(conn->get(), "failed").Wrap("queue command"));
  }
  int done = 0;
  // The command has to leave in one write. If part of it stays in the buffer, the attempt counts
  // as failed and the connection is dropped.
  if (redisBufferWrite(conn->get(), &done) != REDIS_OK || !done) {
    return fail(ConnError(conn->get(), "incomplete write"));
  }
  auto confirm = NextReply(conn->get(), st);
  if (!confirm) return fail(confirm.error());
  if (!*confirm) return fail(base::Error("stopped"));
  const RedisReply& r = **confirm;
  if (r.kind == RedisReply::Kind::kError) return fail(base::Error(r.str));
  // Redis confirms with an array whose first element is "subscribe"; anything else means the
  // connection is not in the expected state.
  if (r.kind != RedisReply::Kind::kArray || r.elements.empty() ||
      r.elements[0].str != "subscribe") {
    return fail(base::Error("unexpected reply"));
  }
  return conn;
}

// Delivers messages from a subscribed connection until it fails or st stops.
base::Status ReceiveLoop(redisContext* c, PayloadChannel& q, std::stop_token st) {
  while (true) {
    auto next = NextReply(c, st);
    if (!next) return base::Fail(next.error());
    // An empty result means st was stopped, so success here stands for a wanted end and an error
    // for a connection that has to be replaced.
    if (!*next) return {};
    const RedisReply& r = **next;
    if (r.kind != RedisReply::Kind::kArray || r.elements.empty()) {
      return base::Fail("unexpected reply");
    }
    // A published message arrives as three elements, "message", the channel and the payload, so
    // the payload is elements[2]. Other arrays are passed over.
    if (r.elements[0].str == "message" && r.elements.size() == 3) {
      q.TrySend(std::make_shared<const std::string>(r.elements[2].str));
    }
  }
}

// lost tells whether the loss of the subscription was already logged.
void SubscriptionTask(std::stop_token st, RedisPool& pool, std::string channel,
                      const std::shared_ptr<PayloadChannel>& q, RedisConn first, bool lost) {
  // first may be null, when the attempt made in Subscribe failed; the loop then begins by
  // connecting, and lost is already true so the loss is not logged twice.
  RedisConn conn = std::move(first);
  milliseconds backoff = kFirstBackoff;
  while (!st.stop_requested()) {
    if (!conn) {
      auto c = SubscribeConn(pool, channel, st);
      if (!c) {
        if (!lost) {
          base::log::Warn("redis subscription lost", {{"channel", channel}, {"err", c.error()}});
          lost = true;
        }
        if (!SleepFor(st, backoff)) break;
        // The waits double up to the cap: 100, 200, 400, 800, 1600, 3200 and then 5000 ms, as 6400
        // is over kMaxBackoff. A successful subscription starts them over at 100.
        backoff = std::min(backoff * 2, kMaxBackoff);
        continue;
      }
      conn = std::move(*c);
      if (lost) base::log::Info("redis subscription restored", {{"channel", channel}});
      lost = false;
      backoff = kFirstBackoff;
    }
    auto res = ReceiveLoop(conn.get(), *q, st);
    // The broken connection is freed before the next round, and the null conn is what sends that
    // round into SubscribeConn. That first attempt is made without a wait.
    conn.reset();
    if (res || st.stop_requested()) break;
    base::log::Warn(
        "redis subscription lost",
        {{"channel", channel}, {"err", res.error().Wrap(Describe({"SUBSCRIBE", channel}))}});
    lost = true;
  }
  // Reached on every way out of the loop, so a reader of the queue learns that nothing more will
  // come.
  q->Close();
}

// Declared ahead because AppendOpCommands uses it. The unnamed namespace further down is the same
// one within this source file, so the definition there matches.
std::vector<std::string> SetCommand(std::string k, std::string value, nanoseconds ttl);

// The commands that carry op, appended to cmds. A claim is a SET NX followed by a GET of the
// owner, so that a claim sent again after a lost reply still finds this node the owner.
void AppendOpCommands(const Op& op, std::vector<std::vector<std::string>>& cmds) {
  switch (op.kind) {
    case Op::Kind::kClaimDialog: {
      auto set = SetCommand(Key(kOwnerPrefix, op.key), op.value, op.ttl);
      // NX goes after the TTL option, giving for 30 s: SET key node EX 30 NX.
      set.emplace_back("NX");
      cmds.push_back(std::move(set));
      cmds.push_back({"GET", Key(kOwnerPrefix, op.key)});
      break;
    }
    case Op::Kind::kGetDialog:
      cmds.push_back({"GET", Key(kDialogPrefix, op.key)});
      break;
    case Op::Kind::kSetDialog:
      // An op without a dialog adds no command, so its slice of replies is empty and ReadOpReplies
      // returns success for it. The key comes from the dialog's own call_id, not from op.key.
      if (op.dialog) {
        cmds.push_back(SetCommand(Key(kDialogPrefix, op.dialog->call_id),
                                  ToJSON(ToDialogDTO(*op.dialog)), op.ttl));
      }
      break;
    case Op::Kind::kSetMediaCallID: {
      const std::string set_key = Key(kMediaCallPrefix, op.value);
      cmds.push_back(SetCommand(Key(kMediaPrefix, op.key), op.value, op.ttl));
      // SADD must come before EXPIRE, because EXPIRE does nothing on a key that does not exist
      // yet. Each new address also restarts the expiry of the whole set.
      cmds.push_back({"SADD", set_key, op.key});
      if (auto secs = TTLExpireSeconds(op.ttl)) {
        cmds.push_back({"EXPIRE", set_key, std::to_string(*secs)});
      }
      break;
    }
    case Op::Kind::kGetMediaAddrs:
      cmds.push_back({"SMEMBERS", Key(kMediaCallPrefix, op.key)});
      break;
    case Op::Kind::kPublish:
      cmds.push_back({"PUBLISH", op.key, op.value});
      break;
  }
}

// Sets op's results from its replies (one per command AppendOpCommands gave it).
base::Status ReadOpReplies(Op& op, std::span<RedisReply> replies,
                           std::span<const std::vector<std::string>> cmds) {
  // Errors are looked for before any result is read, so a failed op keeps its earlier fields
  // untouched.
  for (size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].kind == RedisReply::Kind::kError) {
      return base::Fail(base::Error(replies[i].str).Wrap(Describe(cmds[i])));
    }
  }
  switch (op.kind) {
    case Op::Kind::kClaimDialog:
      // replies[0] belongs to the SET and is nil when the key already existed; the GET in
      // replies[1] decides. If the owner is another node, or the key expired between the two
      // commands, the claim is false.
      op.claimed = replies[1].kind == RedisReply::Kind::kString && replies[1].str == op.value;
      break;
    case Op::Kind::kGetDialog: {
      // Cleared first, so a nil reply leaves the op with no dialog and a success status, and an
      // old value cannot pass for a found one.
      op.dialog.reset();
      if (replies[0].IsNil()) break;
      auto dto = DialogDTOFromJSON(replies[0].str);
      if (!dto) return base::Fail(dto.error().Wrap(Describe(cmds[0])));
      op.dialog = FromDialogDTO(*dto);
      break;
    }
    case Op::Kind::kGetMediaAddrs:
      op.addrs.clear();
      // The strings can be moved out because Execute does not use the replies again. A missing set
      // comes as an empty array and gives no addresses.
      for (auto& e : replies[0].elements) op.addrs.push_back(std::move(e.str));
      break;
    default:
      break;
  }
  return {};
}

}  // namespace

// 30 s gives EX 30, 1500 ms gives PX 1500, and 200 µs would round down to 0 ms, which Redis
// refuses, so it is raised to PX 1.
std::vector<std::string> TTLSetOption(nanoseconds ttl) {
  if (ttl <= nanoseconds::zero()) return {};
  if (ttl % seconds(1) == nanoseconds::zero()) {
    return {"EX", std::to_string(std::chrono::duration_cast<seconds>(ttl).count())};
  }
  const long long ms =
      std::max<long long>(1, std::chrono::duration_cast<milliseconds>(ttl).count());
  return {"PX", std::to_string(ms)};
}

// Rounds down to whole seconds but not below 1: 1500 ms gives 1, and so does 200 ms.
std::optional<long long> TTLExpireSeconds(nanoseconds ttl) {
  if (ttl <= nanoseconds::zero()) return std::nullopt;
  return std::max<long long>(1, std::chrono::duration_cast<seconds>(ttl).count());
}

namespace {

// The TTL option comes last, so a caller can still append further SET options such as NX.
std::vector<std::string> SetCommand(std::string k, std::string value, nanoseconds ttl) {
  std::vector<std::string> cmd{"SET", std::move(k), std::move(value)};
  for (auto& o : TTLSetOption(ttl)) cmd.push_back(std::move(o));
  return cmd;
}

}  // namespace

RedisStore::RedisStore(RedisOptions opts) : pool_(std::make_unique<RedisPool>(std::move(opts))) {}

// Close joins the subscription threads, which use pool_, so they are gone before the members are
// destroyed.
RedisStore::~RedisStore() {
  Close();
}

// No connection is made here, so an unreachable server or an invalid address is first reported by
// a later call.
std::unique_ptr<RedisStore> NewRedis(RedisOptions opts) {
  return std::make_unique<RedisStore>(std::move(opts));
}

base::Status RedisStore::SetWithTTL(std::string k, std::string value, nanoseconds ttl) {
  auto r = Run(*pool_, SetCommand(std::move(k), std::move(value), ttl));
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::optional<std::string>> RedisStore::Get(std::string k) {
  const std::vector<std::string> cmd{"GET", std::move(k)};
  auto r = Run(*pool_, cmd);
  if (!r) return base::Fail(r.error());
  // A missing key is an empty optional and not an error, which keeps it apart from a key that
  // holds an empty string.
  if (r->IsNil()) return std::optional<std::string>();
  if (r->kind != RedisReply::Kind::kString) {
    return base::Fail(Describe(cmd) + ": unexpected reply");
  }
  return std::optional<std::string>(std::move(r->str));
}

base::Result<bool> RedisStore::ClaimDialog(const base::SharedText& call_id,
                                           std::string_view node_id, nanoseconds ttl) {
  std::vector<std::string> cmd{"SET", Key(kOwnerPrefix, call_id), std::string(node_id)};
  for (auto& o : TTLSetOption(ttl)) cmd.push_back(std::move(o));
  cmd.emplace_back("NX");
  auto r = Run(*pool_, cmd);
  if (!r) return base::Fail(r.error());
  // SET with NX answers nil when the key exists and OK when it wrote it, so a reply that is not
  // nil means the claim is new.
  if (!r->IsNil()) return true;
  // The key exists. It may be this node's own: a SET whose reply was slow is retried on a fresh
  // connection, and the retry finds the key the first attempt wrote.
  auto owner = Get(Key(kOwnerPrefix, call_id));
  if (!owner) return base::Fail(owner.error());
  // owner is empty if the key expired after the SET, and the claim is then false. When the key is
  // already this node's own, true is returned but its TTL is not renewed, as the SET wrote
  // nothing.
  return *owner && **owner == node_id;
}

base::Status RedisStore::SetDialog(const dialog::Dialog& d, nanoseconds ttl) {
  // SET replaces the old record together with its expiry, so each call starts the TTL anew, and a
  // ttl of zero or less makes the key permanent.
  return SetWithTTL(Key(kDialogPrefix, d.call_id), ToJSON(ToDialogDTO(d)), ttl);
}

base::Result<std::optional<dialog::Dialog>> RedisStore::GetDialog(std::string_view call_id) {
  // Kept in a variable because the parse error below names the key. A record that cannot be parsed
  // is an error, not a missing dialog.
  std::string k = Key(kDialogPrefix, call_id);
  auto v = Get(k);
  if (!v) return base::Fail(v.error());
  if (!*v) return std::optional<dialog::Dialog>();
  auto dto = DialogDTOFromJSON(**v);
  if (!dto) return base::Fail(dto.error().Wrap("redis GET " + k));
  return std::optional<dialog::Dialog>(FromDialogDTO(*dto));
}

base::Status RedisStore::SetMediaCallID(std::string_view media_addr,
                                        const base::SharedText& call_id, nanoseconds ttl) {
  // Sends the same commands as the kSetMediaCallID case of AppendOpCommands; a change to the keys
  // or their order has to be made in both places.
  const std::string set_key = Key(kMediaCallPrefix, call_id);
  std::vector<std::vector<std::string>> cmds;
  std::vector<std::string> set{"SET", Key(kMediaPrefix, media_addr), std::string(call_id.View())};
  for (auto& o : TTLSetOption(ttl)) set.push_back(std::move(o));
  cmds.push_back(std::move(set));
  cmds.push_back({"SADD", set_key, std::string(media_addr)});
  if (auto secs = TTLExpireSeconds(ttl)) cmds.push_back({"EXPIRE", set_key, std::to_string(*secs)});
  return RunPipeline(*pool_, cmds);
}

base::Result<std::optional<std::string>> RedisStore::GetCallIDForMedia(
    std::string_view media_addr) {
  return Get(Key(kMediaPrefix, media_addr));
}

base::Result<std::vector<std::string>> RedisStore::GetMediaAddrsForCall(std::string_view call_id) {
  auto r = Run(*pool_, {"SMEMBERS", Key(kMediaCallPrefix, call_id)});
  if (!r) return base::Fail(r.error());
  std::vector<std::string> out;
  // Redis answers a missing set with an empty array, so an unknown call gives an empty vector. The
  // members come in no particular order.
  if (r->kind != RedisReply::Kind::kArray) return out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) out.push_back(std::move(e.str));
  return out;
}

base::Status RedisStore::SetRTPMeta(std::string_view k, const RTPMeta& meta, nanoseconds ttl) {
  return SetWithTTL(Key(kRTPMetaPrefix, k), ToJSON(meta), ttl);
}

base::Result<std::optional<RTPMeta>> RedisStore::GetRTPMeta(std::string_view id) {
  std::string k = Key(kRTPMetaPrefix, id);
  auto v = Get(k);
  if (!v) return base::Fail(v.error());
  if (!*v) return std::optional<RTPMeta>();
  auto meta = RTPMetaFromJSON(**v);
  if (!meta) return base::Fail(meta.error().Wrap("redis GET " + k));
  return std::optional<RTPMeta>(std::move(*meta));
}

// DEL of a missing key answers 0 and not an error, so expiring a call twice succeeds. The entries
// from media address to call id are not deleted here; they stay until their own TTL ends them.
base::Status RedisStore::ExpireCall(std::string_view call_id) {
  return RunPipeline(*pool_, {{"DEL", Key(kDialogPrefix, call_id)},
                              {"DEL", Key(kOwnerPrefix, call_id)},
                              {"DEL", Key(kRTPMetaPrefix, call_id)},
                              {"DEL", Key(kMediaCallPrefix, call_id)}});
}

base::Result<std::vector<EvictedEntry>> RedisStore::EvictOlderThan(base::TimePoint) {
  return std::vector<EvictedEntry>{};
}

base::Status RedisStore::Publish(std::stop_token stop, std::string_view channel,
                                 std::string_view payload) {
  // The stop token counts only before sending; once the command is under way, the pool's time-outs
  // bound it.
  if (stop.stop_requested()) {
    return base::Fail("redis PUBLISH " + std::string(channel) + ": stopped");
  }
  // The reply holds the number of receivers, which is not looked at: a message that reached nobody
  // still counts as published.
  auto r = Run(*pool_, {"PUBLISH", std::string(channel), std::string(payload)});
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::shared_ptr<PayloadChannel>> RedisStore::Subscribe(std::stop_token stop,
                                                                    std::string_view channel) {
  auto q = std::make_shared<PayloadChannel>(kSubscriberQueueCapacity);
  std::string ch(channel);
  // Subscribe at once so that whatever is published after this returns is delivered; a
  // failure here is retried by the task.
  auto first = SubscribeConn(*pool_, ch, stop);
  const bool lost = !first;
  RedisConn conn = first ? std::move(*first) : RedisConn();
  if (lost) {
    base::log::Warn("redis subscription lost", {{"channel", ch}, {"err", first.error()}});
  }
  // Taken only after the network work above. The check of closed_ and the new thread share one
  // lock, so Close either finds the thread in subs_ or has set closed_ before this point, and no
  // thread is left unjoined.
  std::lock_guard lk(subs_mu_);
  if (closed_) {
    q->Close();
    return q;
  }
  subs_.emplace_back(
      [this, stop, lost, ch = std::move(ch), q, c = std::move(conn)](std::stop_token own) mutable {
        // The task follows one token, but two can end it: the caller's and the thread's own, which
        // Close triggers. A stop_callback runs at once if its token is already stopped, so an
        // early stop is not missed. both is declared first so that it outlives the callbacks that
        // refer to it.
        std::stop_source both;
        std::stop_callback from_caller(stop, [&] { both.request_stop(); });
        std::stop_callback from_store(own, [&] { both.request_stop(); });
        SubscriptionTask(both.get_token(), *pool_, std::move(ch), q, std::move(c), lost);
      });
  return q;
}

void RedisStore::Execute(std::span<Op> ops) {
  std::vector<std::vector<std::string>> cmds;
  std::vector<size_t> first;
  // first[i] is where op i's commands start in cmds, with the total added as a last entry. A
  // claim, a GetDialog and a SetMediaCallID with a TTL give 0, 2, 3, 6, so the third op owns
  // commands 3 to 5.
  first.reserve(ops.size() + 1);
  for (const Op& op : ops) {
    first.push_back(cmds.size());
    AppendOpCommands(op, cmds);
  }
  first.push_back(cmds.size());
  auto replies = cmds.empty() ? base::Result<std::vector<RedisReply>>() : pool_->Pipeline(cmds);
  for (size_t i = 0; i < ops.size(); ++i) {
    const std::span<const std::vector<std::string>> own(cmds.begin() + first[i],
                                                        cmds.begin() + first[i + 1]);
    if (!replies) {
      // A failed exchange fails each op of the batch, but each error names only that op's own
      // commands.
      ops[i].status = base::Fail(replies.error().Wrap(
          Describe(std::vector<std::vector<std::string>>(own.begin(), own.end()))));
      continue;
    }
    // Pipeline returns one reply per command in the same order, so the offsets into cmds fit the
    // replies too.
    ops[i].status = ReadOpReplies(
        ops[i], std::span<RedisReply>(replies->begin() + first[i], replies->begin() + first[i + 1]),
        own);
  }
}

base::Status RedisStore::Close() {
  std::vector<std::jthread> subs;
  {
    std::lock_guard lk(subs_mu_);
    if (closed_) return {};
    closed_ = true;
    // The threads are moved out under the lock and joined after it is released, so a concurrent
    // Subscribe does not wait for the joins; it sees closed_ and returns a closed queue.
    subs.swap(subs_);
  }
  // All are told to stop before the first join, so they wind down together instead of one after
  // another, each up to a poll interval later.
  for (auto& t : subs) t.request_stop();
  subs.clear();  // joins
  // Last, because the threads may still be using the pool until they are joined. Later commands
  // fail with "client is closed".
  pool_->Close();
  return {};
}

}  // namespace tavrel::store
