// InitStore: the start-up choice between the in-memory store and the Redis store.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "store/store.h"

namespace tavrel::store {

struct InitializedStore {
  std::shared_ptr<Store> store;
  // Run once at shutdown; logs "redis close error" when closing fails.
  std::function<void()> close;
};

// An empty redis_addr selects the in-memory store (stamped by clock), anything else the Redis
// store at that address, authenticated with password when it is not empty. No connection is
// opened here: an unreachable server shows as errors of the store operations.
InitializedStore InitStore(const std::string& redis_addr, const std::string& password,
                           const base::Clock& clock);

}  // namespace tavrel::store
