#include "store/memory_store.h"

#include <algorithm>
#include <iterator>

#include "dialog_record.h"

namespace tavrel::store {

MemoryStore::MemoryStore(const base::Clock& clock) : clock_(clock) {}

MemoryStore::~MemoryStore() = default;

std::unique_ptr<MemoryStore> NewMemory(const base::Clock& clock) {
  return std::make_unique<MemoryStore>(clock);
}

base::Result<bool> MemoryStore::ClaimDialog(std::string_view call_id, std::string_view node_id,
                                            std::chrono::nanoseconds) {
  const base::TimePoint now = clock_.Now();
  std::unique_lock lk(mu_);
  auto it = calls_.find(call_id);
  if (it != calls_.end() && it->second.owner != nullptr) return *it->second.owner == node_id;
  auto node = std::find(nodes_.begin(), nodes_.end(), node_id);
  if (node == nodes_.end()) node = nodes_.emplace(nodes_.end(), node_id);
  if (it == calls_.end()) {
    PackedCall record = PackedCall::CallOnly(call_id);
    const std::string_view key = record.CallID();
    it = calls_.emplace(key, CallEntry{std::move(record), nullptr, {}}).first;
  }
  it->second.owner = &*node;
  it->second.claimed_at = now;
  return true;
}

void MemoryStore::ReplaceRecordLocked(std::unordered_map<std::string_view, CallEntry>::iterator e,
                                      PackedCall record) {
  auto node = calls_.extract(e);
  std::swap(node.mapped().record, record);
  node.key() = node.mapped().record.CallID();
  calls_.insert(std::move(node));
}

base::Status MemoryStore::SetDialog(const dialog::Dialog& d, std::chrono::nanoseconds) {
  PackedCall record = PackedCall::Of(d);
  std::unique_lock lk(mu_);
  if (auto it = calls_.find(record.CallID()); it != calls_.end()) {
    ReplaceRecordLocked(it, std::move(record));
  } else {
    const std::string_view key = record.CallID();
    calls_.emplace(key, CallEntry{std::move(record), nullptr, {}});
  }
  return {};
}

base::Result<std::optional<dialog::Dialog>> MemoryStore::GetDialog(std::string_view call_id) {
  std::shared_lock lk(mu_);
  auto it = calls_.find(call_id);
  if (it == calls_.end() || !it->second.record.HasDialog()) return std::optional<dialog::Dialog>();
  return std::optional<dialog::Dialog>(it->second.record.Unpack());
}

bool MemoryStore::HasDialogLocked(std::string_view call_id) const {
  auto it = calls_.find(call_id);
  return it != calls_.end() && it->second.record.HasDialog();
}

base::Status MemoryStore::SetMediaCallID(std::string_view media_addr, std::string_view call_id,
                                         std::chrono::nanoseconds) {
  const base::TimePoint now = clock_.Now();
  std::unique_lock lk(mu_);
  auto list = call_addrs_.find(call_id);
  if (list == call_addrs_.end()) {
    list = call_addrs_.emplace(std::string(call_id), std::vector<const std::string*>{}).first;
  }
  auto it = addrs_.find(media_addr);
  if (it == addrs_.end()) {
    it = addrs_.emplace(std::string(media_addr), AddrEntry{}).first;
  } else if (*it->second.call_id != call_id) {
    UnlistLocked(it->first, it->second);
  } else {
    it->second.written_at = now;
    return {};
  }
  it->second.call_id = &list->first;
  it->second.written_at = now;
  list->second.push_back(&it->first);
  return {};
}

base::Result<std::optional<std::string>> MemoryStore::GetCallIDForMedia(
    std::string_view media_addr) {
  std::shared_lock lk(mu_);
  auto it = addrs_.find(media_addr);
  if (it == addrs_.end()) return std::optional<std::string>();
  return std::optional<std::string>(*it->second.call_id);
}

base::Result<std::vector<std::string>> MemoryStore::GetMediaAddrsForCall(std::string_view call_id) {
  std::shared_lock lk(mu_);
  auto it = call_addrs_.find(call_id);
  if (it == call_addrs_.end()) return std::vector<std::string>();
  std::vector<std::string> out;
  out.reserve(it->second.size());
  for (const std::string* a : it->second) out.push_back(*a);
  return out;
}

base::Status MemoryStore::SetRTPMeta(std::string_view key, const RTPMeta& meta,
                                     std::chrono::nanoseconds) {
  MetaEntry entry{meta, clock_.Now()};
  std::unique_lock lk(mu_);
  if (auto it = rtp_meta_.find(key); it != rtp_meta_.end()) {
    std::swap(it->second, entry);
  } else {
    rtp_meta_.emplace(std::string(key), std::move(entry));
  }
  lk.unlock();
  return {};
}

base::Result<std::optional<RTPMeta>> MemoryStore::GetRTPMeta(std::string_view key) {
  std::shared_lock lk(mu_);
  auto it = rtp_meta_.find(key);
  if (it == rtp_meta_.end()) return std::optional<RTPMeta>();
  return std::optional<RTPMeta>(it->second.meta);
}

base::Status MemoryStore::ExpireCall(std::string_view call_id) {
  const std::string id(call_id);
  std::vector<std::string> gone;  // freed after the lock is released
  {
    std::unique_lock lk(mu_);
    gone = RemoveCallLocked(id);
  }
  return {};
}

void MemoryStore::UnlistLocked(const std::string& addr, const AddrEntry& e) {
  auto list = call_addrs_.find(*e.call_id);
  if (list == call_addrs_.end()) return;
  std::erase(list->second, &addr);
}

std::vector<std::string> MemoryStore::RemoveCallLocked(std::string_view call_id) {
  std::vector<std::string> list;
  if (auto it = call_addrs_.find(call_id); it != call_addrs_.end()) {
    for (const std::string* a : it->second) {
      list.push_back(*a);
      addrs_.erase(addrs_.find(*a));
    }
    call_addrs_.erase(it);
  }
  if (auto it = rtp_meta_.find(call_id); it != rtp_meta_.end()) rtp_meta_.erase(it);
  // Last: call_id may view the entry's own record.
  if (auto it = calls_.find(call_id); it != calls_.end()) calls_.erase(it);
  return list;
}

base::Result<std::vector<EvictedEntry>> MemoryStore::EvictOlderThan(base::TimePoint cutoff) {
  std::vector<EvictedEntry> out;
  std::unique_lock lk(mu_);
  for (auto it = calls_.begin(); it != calls_.end();) {
    const PackedCall& r = it->second.record;
    if (!r.HasDialog() || r.UpdatedAt() >= cutoff) {
      ++it;
      continue;
    }
    out.push_back(EvictedEntry{std::string(it->first), r.State(), {}});
    ++it;  // RemoveCallLocked erases the entry
    out.back().addrs = RemoveCallLocked(out.back().call_id);
  }
  AgeOrphansLocked(cutoff);
  lk.unlock();
  return out;
}

void MemoryStore::AgeOrphansLocked(base::TimePoint cutoff) {
  auto orphan = [&](std::string_view call_id) { return !HasDialogLocked(call_id); };
  std::erase_if(calls_, [&](const auto& kv) {
    return !kv.second.record.HasDialog() && kv.second.claimed_at < cutoff;
  });
  for (auto it = addrs_.begin(); it != addrs_.end();) {
    const AddrEntry& e = it->second;
    if (e.written_at < cutoff && orphan(*e.call_id)) {
      UnlistLocked(it->first, e);
      it = addrs_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(call_addrs_, [&](const auto& kv) { return kv.second.empty() && orphan(kv.first); });
  std::erase_if(rtp_meta_,
                [&](const auto& kv) { return kv.second.written_at < cutoff && orphan(kv.first); });
}

base::Status MemoryStore::Publish(std::stop_token, std::string_view channel,
                                  std::string_view payload) {
  const Payload shared = std::make_shared<const std::string>(payload);
  std::lock_guard lk(subs_mu_);
  auto it = subs_.find(channel);
  if (it == subs_.end()) return {};
  for (const auto& q : it->second) q->TrySend(shared);
  return {};
}

base::Result<std::shared_ptr<PayloadChannel>> MemoryStore::Subscribe(std::stop_token stop,
                                                                     std::string_view channel) {
  auto owned = std::make_unique<Subscription>();
  Subscription* sub = owned.get();
  sub->channel.assign(channel);
  sub->queue = std::make_shared<PayloadChannel>(kSubscriberQueueCapacity);
  std::list<std::unique_ptr<Subscription>> finished;
  {
    std::lock_guard lk(subs_mu_);
    auto& list = subs_[sub->channel];
    list.push_back(sub->queue);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      auto next = std::next(it);
      if ((*it)->registered && (*it)->ended) finished.splice(finished.end(), subscriptions_, it);
      it = next;
    }
    subscriptions_.push_back(std::move(owned));
  }
  // Outside subs_mu_: the callback runs at once, taking subs_mu_, when stop has already fired.
  sub->on_stop.emplace(stop, std::function<void()>([this, sub] { EndSubscription(sub); }));
  sub->registered = true;
  return sub->queue;
}

void MemoryStore::EndSubscription(Subscription* sub) {
  {
    std::lock_guard lk(subs_mu_);
    if (auto it = subs_.find(sub->channel); it != subs_.end()) {
      std::erase(it->second, sub->queue);
      if (it->second.empty()) subs_.erase(it);
    }
  }
  sub->queue->Close();
  sub->ended = true;
}

base::Status MemoryStore::Close() {
  return {};
}

}  // namespace tavrel::store
