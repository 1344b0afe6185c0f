#include "store/init_store.h"

#include "base/log.h"
#include "store/memory_store.h"
#include "store/redis_store.h"

namespace tavrel::store {

InitializedStore initStore(const std::string& redisAddr, const std::string& password,
                           const base::Clock& clock) {
  if (redisAddr.empty()) {
    return {std::make_shared<MemoryStore>(clock), [] {}};
  }
  RedisOptions opts;
  opts.addr = redisAddr;
  opts.password = password;
  std::shared_ptr<RedisStore> s = NewRedis(std::move(opts));
  return {s, [s] {
            if (auto st = s->Close(); !st)
              base::log::error("redis close error", {{"err", st.error()}});
          }};
}

}  // namespace tavrel::store
