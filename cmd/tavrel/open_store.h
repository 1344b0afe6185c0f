// OpenStore: the start-up choice between the in-memory store and the Redis store.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "store/store.h"

namespace tavrel::cli {

// An empty redis_addr selects the in-memory store (stamped by clock), anything else the Redis
// store at that address, authenticated with password when it is not empty. No connection is
// opened here: an unreachable server shows as errors of the store operations.
std::unique_ptr<store::Store> OpenStore(const std::string& redis_addr, const std::string& password,
                                        const base::Clock& clock);

// Closes st at shutdown; logs "redis close error" when that fails (only Redis can).
void CloseStore(store::Store& st);

}  // namespace tavrel::cli
