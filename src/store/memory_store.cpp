/*
 * Keeps dialogs, claims, media addresses, RTP metadata and pub/sub queues in maps in process
 * memory. The maps about calls share the lock mu and are tied together by the call id: addrs leads
 * from an address to its call and callAddrs from a call to its addresses, and SetMediaCallID,
 * removeCallLocked and ageOrphansLocked keep the two in step. Dialogs are held through shared
 * pointers to const, so a reader can copy one after releasing the lock. The durations given to the
 * setters are ignored; data leaves through ExpireCall or EvictOlderThan. Subscriptions have their
 * own lock, subsMu.
 */
#include "store/memory_store.h"

#include <algorithm>
#include <iterator>

namespace tavrel::store {

MemoryStore::MemoryStore(const base::Clock& clock) : clock_(clock) {}

MemoryStore::~MemoryStore() = default;

std::unique_ptr<MemoryStore> NewMemory(const base::Clock& clock) {
  return std::make_unique<MemoryStore>(clock);
}

// Only the first claim succeeds: while it is kept, even the node that made it gets false. The
// instant stored with it is what ageOrphansLocked compares with the cutoff.
base::Result<bool> MemoryStore::ClaimDialog(std::string_view callID, std::string_view nodeID,
                                            std::chrono::nanoseconds) {
  const base::TimePoint now = clock_.now();
  std::unique_lock lk(mu);
  if (owners.find(callID) != owners.end()) return false;
  owners.emplace(std::string(callID), Claim{std::string(nodeID), now});
  return true;
}

base::Status MemoryStore::SetDialog(const dialog::Dialog& d, std::chrono::nanoseconds) {
  // Copied before the lock is taken, which then covers only a lookup and a pointer swap or an
  // insert.
  auto copy = std::make_shared<const dialog::Dialog>(d);
  std::unique_lock lk(mu);
  if (auto it = dialogs.find(copy->CallID); it != dialogs.end()) {
    it->second.swap(copy);
  } else {
    dialogs.emplace(copy->CallID, std::move(copy));
  }
  // The replaced dialog, if any, is released after the lock.
  lk.unlock();
  return {};
}

base::Result<std::optional<dialog::Dialog>> MemoryStore::GetDialog(std::string_view callID) {
  std::shared_ptr<const dialog::Dialog> stored;
  {
    std::shared_lock lk(mu);
    auto it = dialogs.find(callID);
    if (it == dialogs.end()) return std::optional<dialog::Dialog>();
    // Only the pointer is copied under the lock; it keeps the dialog alive if SetDialog or an
    // eviction drops it before the copy below is made.
    stored = it->second;
  }
  return std::optional<dialog::Dialog>(*stored);
}

base::Status MemoryStore::SetMediaCallID(std::string_view mediaAddr, std::string_view callID,
                                         std::chrono::nanoseconds) {
  const base::TimePoint now = clock_.now();
  std::unique_lock lk(mu);
  auto it = addrs.find(mediaAddr);
  if (it == addrs.end()) {
    it = addrs.emplace(std::string(mediaAddr), AddrEntry{}).first;
  } else if (it->second.callID != callID) {
    // The address moves to another call, so it leaves the old call's list, which must be found
    // before callID is overwritten below. A list left empty stays in callAddrs until its call is
    // removed or aged.
    if (auto prev = callAddrs.find(it->second.callID); prev != callAddrs.end()) {
      prev->second = removeAddr(std::move(prev->second), mediaAddr);
    }
  }
  it->second.callID.assign(callID);
  it->second.writtenAt = now;
  auto list = callAddrs.find(callID);
  // The 0 is the size of the new list, which starts empty.
  if (list == callAddrs.end()) list = callAddrs.emplace(std::string(callID), 0).first;
  // Mapping an address again to the same call only renews writtenAt and adds no second list item.
  if (!containsAddr(list->second, mediaAddr)) list->second.emplace_back(mediaAddr);
  return {};
}

base::Result<std::optional<std::string>> MemoryStore::GetCallIDForMedia(
    std::string_view mediaAddr) {
  std::shared_lock lk(mu);
  auto it = addrs.find(mediaAddr);
  if (it == addrs.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.callID);
}

base::Result<std::vector<std::string>> MemoryStore::GetMediaAddrsForCall(std::string_view callID) {
  std::shared_lock lk(mu);
  auto it = callAddrs.find(callID);
  if (it == callAddrs.end()) return std::vector<std::string>();
  return it->second;
}

base::Status MemoryStore::SetRTPMeta(std::string_view key, const RTPMeta& meta,
                                     std::chrono::nanoseconds) {
  MetaEntry entry{meta, clock_.now()};
  std::unique_lock lk(mu);
  if (auto it = rtpMeta.find(key); it != rtpMeta.end()) {
    std::swap(it->second, entry);
  } else {
    rtpMeta.emplace(std::string(key), std::move(entry));
  }
  lk.unlock();
  return {};
}

base::Result<std::optional<RTPMeta>> MemoryStore::GetRTPMeta(std::string_view key) {
  std::shared_lock lk(mu);
  auto it = rtpMeta.find(key);
  if (it == rtpMeta.end()) return std::optional<RTPMeta>();
  return std::optional<RTPMeta>(it->second.meta);
}

base::Status MemoryStore::ExpireCall(std::string_view callID) {
  const std::string id(callID);
  std::vector<std::string> gone;  // freed after the lock is released
  {
    std::unique_lock lk(mu);
    gone = removeCallLocked(id);
  }
  return {};
}

// The address list is moved out before its entry is erased, because its strings are still needed
// as keys into addrs and are then handed to the caller.
std::vector<std::string> MemoryStore::removeCallLocked(const std::string& callID) {
  std::vector<std::string> list;
  if (auto it = callAddrs.find(callID); it != callAddrs.end()) {
    list = std::move(it->second);
    callAddrs.erase(it);
    for (const std::string& a : list) addrs.erase(a);
  }
  dialogs.erase(callID);
  owners.erase(callID);
  rtpMeta.erase(callID);
  return list;
}

base::Result<std::vector<EvictedEntry>> MemoryStore::EvictOlderThan(base::TimePoint cutoff) {
  std::vector<EvictedEntry> out;
  // Holds the evicted dialogs until the function returns, so that none is freed while mu is
  // locked.
  std::vector<std::shared_ptr<const dialog::Dialog>> released;
  std::unique_lock lk(mu);
  for (auto it = dialogs.begin(); it != dialogs.end();) {
    // A dialog updated exactly at the cutoff is kept.
    if (it->second->UpdatedAt >= cutoff) {
      ++it;
      continue;
    }
    const std::string callID = it->first;
    out.push_back(EvictedEntry{callID, it->second->State, {}});
    released.push_back(std::move(it->second));
    // The iterator moves on before removeCallLocked runs, whose own erase from dialogs then finds
    // nothing. Were the element still there, that erase would invalidate the iterator.
    it = dialogs.erase(it);
    out.back().Addrs = removeCallLocked(callID);
  }
  ageOrphansLocked(cutoff);
  lk.unlock();
  return out;
}

// Drops claims, addresses and metadata written before the cutoff whose call has no dialog.
// EvictOlderThan calls it with mu held, after its own loop, so dialogs evicted there no longer
// count.
void MemoryStore::ageOrphansLocked(base::TimePoint cutoff) {
  auto orphan = [&](const std::string& callID) { return dialogs.find(callID) == dialogs.end(); };
  std::erase_if(owners,
                [&](const auto& kv) { return kv.second.writtenAt < cutoff && orphan(kv.first); });
  for (auto it = addrs.begin(); it != addrs.end();) {
    const AddrEntry& e = it->second;
    if (e.writtenAt < cutoff && orphan(e.callID)) {
      if (auto list = callAddrs.find(e.callID); list != callAddrs.end()) {
        // Uses the key at it->first, so it has to come before addrs.erase(it).
        list->second = removeAddr(std::move(list->second), it->first);
      }
      it = addrs.erase(it);
    } else {
      ++it;
    }
  }
  // Comes after the address loop, which may just have emptied some of these lists.
  std::erase_if(callAddrs, [&](const auto& kv) { return kv.second.empty() && orphan(kv.first); });
  std::erase_if(rtpMeta,
                [&](const auto& kv) { return kv.second.writtenAt < cutoff && orphan(kv.first); });
}

base::Status MemoryStore::Publish(std::stop_token, std::string_view channel,
                                  std::string_view payload) {
  // One copy of the payload is shared by the queues of the channel.
  const Payload shared = std::make_shared<const std::string>(payload);
  std::lock_guard lk(subsMu);
  auto it = subs.find(channel);
  if (it == subs.end()) return {};
  for (const auto& q : it->second) q->trySend(shared);
  return {};
}

base::Result<std::shared_ptr<PayloadChannel>> MemoryStore::Subscribe(std::stop_token stop,
                                                                     std::string_view channel) {
  auto owned = std::make_unique<Subscription>();
  Subscription* sub = owned.get();
  sub->channel.assign(channel);
  sub->queue = std::make_shared<PayloadChannel>(kSubscriberQueueCapacity);
  // Outlives the locked block, so ended subscriptions are destroyed without subsMu held.
  std::list<std::unique_ptr<Subscription>> finished;
  {
    std::lock_guard lk(subsMu);
    auto& list = subs[sub->channel];
    list.push_back(sub->queue);
    for (auto it = subscriptions.begin(); it != subscriptions.end();) {
      auto next = std::next(it);
      // Both flags are needed: with a stop that has already fired, ended is set while onStop is
      // still being constructed.
      if ((*it)->registered && (*it)->ended) finished.splice(finished.end(), subscriptions, it);
      it = next;
    }
    subscriptions.push_back(std::move(owned));
  }
  // Outside subsMu: the callback runs at once, taking subsMu, when stop has already fired.
  sub->onStop.emplace(stop, std::function<void()>([this, sub] { endSubscription(sub); }));
  sub->registered = true;
  return sub->queue;
}

void MemoryStore::endSubscription(Subscription* sub) {
  {
    std::lock_guard lk(subsMu);
    if (auto it = subs.find(sub->channel); it != subs.end()) {
      std::erase(it->second, sub->queue);
      // Channels without subscribers are not kept, so Publish returns early for them.
      if (it->second.empty()) subs.erase(it);
    }
  }
  // By now the queue is out of subs, and Publish, which sends under subsMu, can no longer find it.
  sub->queue->close();
  sub->ended = true;
}

base::Status MemoryStore::Close() {
  return {};
}

}  // namespace tavrel::store
