/*
 * Keeps calls, their media addresses, RTP metadata and pub/sub queues in process memory. A call is
 * one CallEntry with its owner, its packed record and the list of addresses mapped to it, while an
 * address entry points back to its call; SetMediaCallID, RemoveCallLocked and AgeOrphansLocked
 * change both sides together under mu_. Metadata sits in a map of its own, whose keys removal and
 * ageing treat as call ids. Data ages by the cutoff given to EvictOlderThan, not by the durations
 * passed to the setters, which are ignored. Subscriptions use a separate lock, subs_mu_.
 */
#include "store/memory_store.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>

#include "dialog_record.h"
#include "rtp/media_addr.h"

namespace tavrel::store {

namespace {

// The 48 bits (address << 16 | port) of canonical IPv4 text "a.b.c.d:port", as a packet's
// destination reads; nothing for any other text (other spellings too), which is kept as it is.
std::optional<uint64_t> IPv4KeyOf(std::string_view text) {
  const std::optional<rtp::MediaAddr> a = rtp::MediaAddr::FromText(text);
  if (!a || a->v6) return std::nullopt;
  return a->V4Key();
}

}  // namespace

// ---- AddrList -------------------------------------------------------------------------------

void MemoryStore::AddrList::Add(AddrRef a) {
  // The word is 0 for an empty list, one AddrRef held inline, or a kMany-tagged pointer to a heap
  // array of two or more refs ended by a 0, so 0 cannot be a ref. Duplicates are not looked for:
  // SetMediaCallID adds a ref only when the call does not list it yet.
  if (word_ == 0) {
    word_ = a;
    return;
  }
  // Grown to fit exactly: a call maps a handful of addresses, and a removal scans them anyway.
  const AddrRef* many = Many();
  size_t n = 1;
  if (many != nullptr) {
    n = 0;
    while (many[n] != 0) ++n;
  }
  // Room for the n old refs, the new one and the ending 0: the step from one inline ref (n = 1)
  // allocates 3 slots, the next Add 4.
  auto* grown = new AddrRef[n + 2];
  if (many != nullptr) {
    std::copy_n(many, n, grown);
  } else {
    grown[0] = word_;
  }
  grown[n] = a;
  grown[n + 1] = 0;
  delete[] many;
  word_ = reinterpret_cast<uintptr_t>(grown) | kMany;
}

// Keeps the order of the remaining refs; a ref that is not listed changes nothing.
void MemoryStore::AddrList::Remove(AddrRef a) {
  AddrRef* many = Many();
  if (many == nullptr) {
    if (word_ == a) word_ = 0;
    return;
  }
  size_t i = 0;
  while (many[i] != 0 && many[i] != a) ++i;
  if (many[i] == 0) return;
  // The shift copies the ending 0 as well: {a, b, c, 0} without b becomes {a, c, 0, 0}.
  for (; many[i] != 0; ++i) many[i] = many[i + 1];
  if (many[1] == 0) {  // one left: inline again
    word_ = many[0];
    delete[] many;
  }
}

// ---- MemoryStore ----------------------------------------------------------------------------

MemoryStore::MemoryStore(const base::Clock& clock) : clock_(clock) {}

MemoryStore::~MemoryStore() = default;

std::unique_ptr<MemoryStore> NewMemory(const base::Clock& clock) {
  return std::make_unique<MemoryStore>(clock);
}

// The first node to claim a call owns it. A repeated claim returns true for the owner and false
// for another node, and does not renew the claim's instant.
base::Result<bool> MemoryStore::ClaimDialog(const base::SharedText& call_id,
                                            std::string_view node_id, std::chrono::nanoseconds) {
  const base::TimePoint now = clock_.Now();
  std::unique_lock lk(mu_);
  CallEntry* e = calls_.Find(call_id);
  if (e != nullptr && e->owner != nullptr) return *e->owner == node_id;
  auto node = std::find(nodes_.begin(), nodes_.end(), node_id);
  // An owner is a pointer to the name in nodes_, so a name is stored once per node and must keep
  // its address while a call refers to it.
  if (node == nodes_.end()) node = nodes_.emplace(nodes_.end(), node_id);
  if (e == nullptr) e = calls_.TryEmplaceShared(call_id).first;
  // Without a dialog, the record keeps the claim's instant.
  if (!e->record.HasDialog()) e->record = PackedCall::CallOnly(now);
  e->owner = &*node;
  return true;
}

// Packs d before taking mu_, so the exclusive lock covers only the lookup and the swap. Owner and
// addresses of an existing entry stay; a claim instant in the replaced record is lost, and the
// call then ages by the dialog's updated_at.
base::Status MemoryStore::SetDialog(const dialog::Dialog& d, std::chrono::nanoseconds) {
  PackedCall record = PackedCall::Of(d);
  std::unique_lock lk(mu_);
  std::swap(calls_.TryEmplace(d.call_id).first->record, record);
  lk.unlock();  // the record replaced is freed after it
  return {};
}

base::Result<std::optional<dialog::Dialog>> MemoryStore::GetDialog(std::string_view call_id) {
  std::shared_lock lk(mu_);
  const CallEntry* e = calls_.Find(call_id);
  if (e == nullptr || !e->record.HasDialog()) return std::optional<dialog::Dialog>();
  // Unpacked while the shared lock is held, because a SetDialog on another thread may free the
  // block afterwards.
  return std::optional<dialog::Dialog>(e->record.Unpack(CallIDOf(*e)));
}

bool MemoryStore::HasDialogLocked(std::string_view call_id) const {
  const CallEntry* e = calls_.Find(call_id);
  return e != nullptr && e->record.HasDialog();
}

MemoryStore::CallEntry& MemoryStore::EntryLocked(const base::SharedText& call_id) {
  return *calls_.TryEmplaceShared(call_id).first;
}

const std::string& MemoryStore::TextKeyOf(AddrRef a) {
  // The word holds the address of a key in text_addrs_, stored there by SetMediaCallID.
  return *reinterpret_cast<const std::string*>(a);  // NOLINT(performance-no-int-to-ptr)
}

// The low bit tells the two kinds of ref apart: 1 marks an IPv4 key shifted left by one, 0 the
// address of a key string, whose alignment leaves that bit clear. Ref 0x140000021F41 thus gives
// key 0x0A0000010FA0.
std::string MemoryStore::TextOf(AddrRef a) {
  if ((a & 1) == 0) return TextKeyOf(a);
  const uint64_t key = a >> 1;
  return rtp::MediaAddr::FromV4Key(key).Text();
}

// Drops the address from its own map only; the list of the call that holds it is left to the
// caller.
void MemoryStore::EraseAddrLocked(AddrRef a) {
  if ((a & 1) != 0) {
    v4_addrs_.Take(a >> 1);
  } else {
    text_addrs_.erase(text_addrs_.find(TextKeyOf(a)));
  }
}

base::Status MemoryStore::SetMediaCallID(std::string_view media_addr,
                                         const base::SharedText& call_id,
                                         std::chrono::nanoseconds) {
  const base::TimePoint now = clock_.Now();
  const std::optional<uint64_t> v4 = IPv4KeyOf(media_addr);
  std::unique_lock lk(mu_);
  // Creates the call when it is new, so an address can be mapped before any claim or dialog
  // arrives.
  CallEntry& call = EntryLocked(call_id);
  AddrEntry* e = nullptr;
  AddrRef ref = 0;
  bool made = false;
  if (v4) {
    std::tie(e, made) = v4_addrs_.TryEmplace(*v4);
    ref = (AddrRef{*v4} << 1) | 1;
  } else {
    auto it = text_addrs_.find(media_addr);
    made = it == text_addrs_.end();
    if (made) it = text_addrs_.emplace(std::string(media_addr), AddrEntry{}).first;
    e = &it->second;
    // The ref is the address of the map's own key, so text_addrs_ must not move a key while its
    // entry lives.
    ref = reinterpret_cast<AddrRef>(&it->first);
  }
  // Renewed even if the mapping stays as it was, which keeps the address from ageing in
  // AgeOrphansLocked.
  e->written_at = now;
  if (!made) {
    if (e->call == &call) return {};
    // The address comes from another call and must leave that call's list first. This may erase
    // the other call's entry, so calls_ must keep the address of `call` valid while it does.
    UnlistLocked(ref, *e->call);
  }
  e->call = &call;
  call.addrs.Add(ref);
  return {};
}

base::Result<std::optional<std::string>> MemoryStore::GetCallIDForMedia(
    std::string_view media_addr) {
  const std::optional<uint64_t> v4 = IPv4KeyOf(media_addr);
  std::shared_lock lk(mu_);
  const AddrEntry* e = nullptr;
  if (v4) {
    e = v4_addrs_.Find(*v4);
  } else if (auto it = text_addrs_.find(media_addr); it != text_addrs_.end()) {
    e = &it->second;
  }
  if (e == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(CallIDOf(*e->call));
}

base::Result<std::vector<std::string>> MemoryStore::GetMediaAddrsForCall(std::string_view call_id) {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  if (const CallEntry* e = calls_.Find(call_id)) {
    e->addrs.ForEach([&](AddrRef a) { out.push_back(TextOf(a)); });
  }
  return out;
}

base::Status MemoryStore::SetRTPMeta(std::string_view key, const RTPMeta& meta,
                                     std::chrono::nanoseconds) {
  MetaEntry entry{meta, clock_.Now()};
  std::unique_lock lk(mu_);
  if (auto it = rtp_meta_.find(key); it != rtp_meta_.end()) {
    // The old value ends up in entry, which is destroyed after the unlock.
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
  std::vector<std::string> gone;  // freed after the lock is released
  {
    std::unique_lock lk(mu_);
    gone = RemoveCallLocked(call_id);
  }
  return {};
}

// Also erases the call if it has no address, owner or dialog left, so the reference may be
// dangling on return.
void MemoryStore::UnlistLocked(AddrRef a, CallEntry& call) {
  call.addrs.Remove(a);
  if (call.addrs.empty() && call.owner == nullptr && !call.record.HasDialog()) {
    calls_.Erase(call);
  }
}

std::vector<std::string> MemoryStore::RemoveCallLocked(std::string_view call_id) {
  if (CallEntry* e = calls_.Find(call_id)) return RemoveCallLocked(*e);
  // Metadata can be set for a call that has no entry, so it has to be looked for here too.
  if (auto it = rtp_meta_.find(call_id); it != rtp_meta_.end()) rtp_meta_.erase(it);
  return {};
}

std::vector<std::string> MemoryStore::RemoveCallLocked(CallEntry& e) {
  std::vector<std::string> list;
  e.addrs.ForEach([&](AddrRef a) {
    // The text is copied before the erase, since a text ref points at the very key that the erase
    // destroys.
    list.push_back(TextOf(a));
    EraseAddrLocked(a);
  });
  if (auto it = rtp_meta_.find(CallIDOf(e)); it != rtp_meta_.end()) rtp_meta_.erase(it);
  calls_.Erase(e);
  return list;
}

base::Result<std::vector<EvictedEntry>> MemoryStore::EvictOlderThan(base::TimePoint cutoff) {
  std::vector<EvictedEntry> out;
  std::unique_lock lk(mu_);
  // Collected first so that calls_ is not changed while it is being walked.
  std::vector<CallEntry*> old;
  calls_.ForEach([&](CallEntry& e) {
    if (e.record.HasDialog() && e.record.UpdatedAt() < cutoff) old.push_back(&e);
  });
  for (CallEntry* e : old) {
    out.push_back(EvictedEntry{std::string(CallIDOf(*e)), e->record.State(), {}});
    out.back().addrs = RemoveCallLocked(*e);
  }
  AgeOrphansLocked(cutoff);
  lk.unlock();
  return out;
}

// Runs in a fixed order: addresses, then claims and empty entries, then metadata. The address
// passes shrink the calls' lists directly instead of through UnlistLocked; an entry they leave
// empty is erased by the calls_ pass that follows.
void MemoryStore::AgeOrphansLocked(base::TimePoint cutoff) {
  const auto orphan = [&](const AddrEntry& e) {
    return e.written_at < cutoff && !e.call->record.HasDialog();
  };
  v4_addrs_.EraseIf([&](uint64_t key, const AddrEntry& e) {
    if (!orphan(e)) return false;
    e.call->addrs.Remove((AddrRef{key} << 1) | 1);
    return true;
  });
  for (auto it = text_addrs_.begin(); it != text_addrs_.end();) {
    if (orphan(it->second)) {
      it->second.call->addrs.Remove(reinterpret_cast<AddrRef>(&it->first));
      it = text_addrs_.erase(it);
    } else {
      ++it;
    }
  }
  // A claim ages by its own time; the entry goes with the last thing kept in it.
  calls_.EraseIf([&](CallEntry& e) {
    if (!e.record.HasDialog() && e.record.ClaimedAt() < cutoff) e.owner = nullptr;
    return !e.record.HasDialog() && e.owner == nullptr && e.addrs.empty();
  });
  // Metadata stays, however old, as long as its call has a stored dialog.
  std::erase_if(rtp_meta_, [&](const auto& kv) {
    return kv.second.written_at < cutoff && !HasDialogLocked(kv.first);
  });
}

base::Status MemoryStore::Publish(std::stop_token, std::string_view channel,
                                  std::string_view payload) {
  const Payload shared = std::make_shared<const std::string>(payload);
  std::lock_guard lk(subs_mu_);
  auto it = subs_.find(channel);
  if (it == subs_.end()) return {};
  // The result of TrySend is not looked at, so a message is neither retried nor reported per
  // subscriber.
  for (const auto& q : it->second) q->TrySend(shared);
  return {};
}

base::Result<std::shared_ptr<PayloadChannel>> MemoryStore::Subscribe(std::stop_token stop,
                                                                     std::string_view channel) {
  auto owned = std::make_unique<Subscription>();
  Subscription* sub = owned.get();
  sub->channel.assign(channel);
  sub->queue = std::make_shared<PayloadChannel>(kSubscriberQueueCapacity);
  // Declared outside the locked block, so the ended subscriptions are destroyed after subs_mu_ is
  // released.
  std::list<std::unique_ptr<Subscription>> finished;
  {
    std::lock_guard lk(subs_mu_);
    auto& list = subs_[sub->channel];
    list.push_back(sub->queue);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      auto next = std::next(it);
      // ended alone is not enough: it can be set while the Subscribe that made the entry is still
      // constructing on_stop.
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
  // Closed after the queue has left subs_, so Publish, which sends under subs_mu_, no longer
  // reaches it.
  sub->queue->Close();
  sub->ended = true;
}

base::Status MemoryStore::Close() {
  return {};
}

}  // namespace tavrel::store
