// RedisStore: the Store shared by several monitor nodes through one Redis server.
//
// Every operation is one command or one pipeline on a pooled connection (RedisPool); records
// leave through Redis expiry, so EvictOlderThan has nothing to do. Cluster messages travel as
// Redis pub/sub messages; each subscription holds a connection of its own and, when that
// connection fails (a Redis restart, a network blip), subscribes again with a capped backoff
// until its stop signal fires, keeping its queue open meanwhile: one WARN when it is lost, one
// INFO when it is back.
//
// TTLs: a whole number of seconds is sent as EX, anything else as PX (milliseconds, at least
// 1), and EXPIRE gets the whole seconds (at least 1). A TTL of zero or less means "no expiry":
// SET carries no option and no EXPIRE is sent, because an EXPIRE of 0 would delete the call's
// address set the moment it was written.
//
// Errors name the Redis command and its key or channel before the cause, so an operator can tell
// which call and which step failed: "redis GET tavrel:dialog:abc: connect 127.0.0.1:6379:
// connection refused", "redis DEL tavrel:dialog:abc tavrel:owner:abc ...: timed out after 3s".
// Values and the password never appear in them.
//
// Safe from any thread; the store adds no lock of its own beyond the subscription list.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

// Where the server is and how long to wait for it.
struct RedisOptions {
  std::string addr;  // "host:port", "[v6]:port"; ":port" or "host" use localhost and 6379
  std::string password;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds command_timeout{3000};
  size_t max_idle = 8;
};

class RedisPool;

class RedisStore final : public Store {
 public:
  explicit RedisStore(RedisOptions opts);
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  base::Result<bool> ClaimDialog(const base::SharedText& call_id, std::string_view node_id,
                                 std::chrono::nanoseconds ttl) override;
  base::Status SetDialog(const dialog::Dialog& d, std::chrono::nanoseconds ttl) override;
  base::Result<std::optional<dialog::Dialog>> GetDialog(std::string_view call_id) override;
  base::Status SetMediaCallID(std::string_view media_addr, const base::SharedText& call_id,
                              std::chrono::nanoseconds ttl) override;
  base::Result<std::optional<std::string>> GetCallIDForMedia(std::string_view media_addr) override;
  base::Result<std::vector<std::string>> GetMediaAddrsForCall(std::string_view call_id) override;
  base::Status SetRTPMeta(std::string_view key, const RTPMeta& meta,
                          std::chrono::nanoseconds ttl) override;
  base::Result<std::optional<RTPMeta>> GetRTPMeta(std::string_view id) override;
  base::Status ExpireCall(std::string_view call_id) override;
  base::Result<std::vector<EvictedEntry>> EvictOlderThan(base::TimePoint cutoff) override;
  base::Status Publish(std::stop_token stop, std::string_view channel,
                       std::string_view payload) override;
  base::Result<std::shared_ptr<PayloadChannel>> Subscribe(std::stop_token stop,
                                                          std::string_view channel) override;
  // One pipeline for the whole batch: a single round trip however many ops it holds.
  void Execute(std::span<Op> ops) override;
  base::Status Close() override;

 private:
  base::Status SetWithTTL(std::string key, std::string value, std::chrono::nanoseconds ttl);
  base::Result<std::optional<std::string>> Get(std::string key);

  const std::unique_ptr<RedisPool> pool_;
  std::mutex subs_mu_;
  // Guarded by subs_mu_.
  std::vector<std::jthread> subs_;
  bool closed_ = false;
};

std::unique_ptr<RedisStore> NewRedis(RedisOptions opts);

}  // namespace tavrel::store
