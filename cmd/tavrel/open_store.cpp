/*
 * Hands the caller sole ownership of either store behind one interface; closing only borrows it,
 * so the owner still destroys it.
 */
#include "open_store.h"

#include "base/log.h"
#include "store/memory_store.h"
#include "store/redis_store.h"

namespace tavrel::cli {

std::unique_ptr<store::Store> OpenStore(const std::string& redis_addr, const std::string& password,
                                        const base::Clock& clock) {
  if (redis_addr.empty()) return std::make_unique<store::MemoryStore>(clock);
  store::RedisOptions opts;
  opts.addr = redis_addr;
  opts.password = password;
  return store::NewRedis(std::move(opts));
}

void CloseStore(store::Store& st) {
  // A failure is logged, not returned, so shutdown goes on.
  if (auto s = st.Close(); !s) base::log::Error("redis close error", {{"err", s.error()}});
}

}  // namespace tavrel::cli
