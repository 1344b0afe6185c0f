/*
 * Picks the store backend from the address and pairs it with its shutdown action, a no-op for the
 * in-memory store.
 */
#include "store/init_store.h"

#include "base/log.h"
#include "store/memory_store.h"
#include "store/redis_store.h"

namespace tavrel::store {

InitializedStore InitStore(const std::string& redis_addr, const std::string& password,
                           const base::Clock& clock) {
  if (redis_addr.empty()) {
    return {std::make_shared<MemoryStore>(clock), [] {}};
  }
  RedisOptions opts;
  opts.addr = redis_addr;
  opts.password = password;
  std::shared_ptr<RedisStore> s = NewRedis(std::move(opts));
  // The closer holds its own reference, so the Redis store outlives a caller that drops store
  // first.
  return {s, [s] {
            if (auto st = s->Close(); !st)
              base::log::Error("redis close error", {{"err", st.error()}});
          }};
}

}  // namespace tavrel::store
