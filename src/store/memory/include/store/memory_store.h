// MemoryStore: the Store of a monitor that runs alone, and its in-process publish/subscribe bus.
//
// Dialogs, claims, media-address maps and RTPMeta records live in hash maps guarded by one
// reader/writer lock `mu` (lookups shared, changes exclusive, EvictOlderThan exclusive for its
// whole pass). A call's claim and dialog share one entry, its dialog packed into one block
// (a call not answered yet costs about 200 bytes here). The store copies records on
// the way in and out and never keeps a caller's object. TTL arguments are ignored: a call with a
// stored dialog leaves through EvictOlderThan (its updated_at) or ExpireCall. Claims, address
// mappings and RTPMeta records of calls that have no stored dialog are aged out by EvictOlderThan
// by the time they were written (the store's clock), so a monitor that keeps seeing half calls does
// not grow without bound.
//
// The bus: `subs_mu_` guards `subs` only and is never held together with `mu`. Offers are made
// under `subs_mu_` and never wait (a full queue drops the payload for that subscriber), so no
// offer reaches a queue after its subscription has ended and closed it. Every operation is safe
// from any thread and none returns an error.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "store/packed_call.h"
#include "store/store.h"

namespace tavrel::store {

class MemoryStore final : public Store {
 public:
  // clock stamps the writes that orphan ageing compares with the cut-off; it must outlive the
  // store and run on the same time base as the cut-offs given to EvictOlderThan.
  explicit MemoryStore(const base::Clock& clock);
  ~MemoryStore() override;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  base::Result<bool> ClaimDialog(std::string_view call_id, std::string_view node_id,
                                 std::chrono::nanoseconds ttl) override;
  base::Status SetDialog(const dialog::Dialog& d, std::chrono::nanoseconds ttl) override;
  base::Result<std::optional<dialog::Dialog>> GetDialog(std::string_view call_id) override;
  base::Status SetMediaCallID(std::string_view media_addr, std::string_view call_id,
                              std::chrono::nanoseconds ttl) override;
  base::Result<std::optional<std::string>> GetCallIDForMedia(std::string_view media_addr) override;
  base::Result<std::vector<std::string>> GetMediaAddrsForCall(std::string_view call_id) override;
  base::Status SetRTPMeta(std::string_view key, const RTPMeta& meta,
                          std::chrono::nanoseconds ttl) override;
  base::Result<std::optional<RTPMeta>> GetRTPMeta(std::string_view key) override;
  base::Status ExpireCall(std::string_view call_id) override;
  base::Result<std::vector<EvictedEntry>> EvictOlderThan(base::TimePoint cutoff) override;
  base::Status Publish(std::stop_token stop, std::string_view channel,
                       std::string_view payload) override;
  base::Result<std::shared_ptr<PayloadChannel>> Subscribe(std::stop_token stop,
                                                          std::string_view channel) override;
  base::Status Close() override;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <typename V>
  using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  // A claimed call, or one whose dialog is stored (or both). Its key is a view of the Call-ID
  // inside record, re-pointed whenever record is replaced.
  struct CallEntry {
    PackedCall record;
    const std::string* owner = nullptr;  // in nodes_; null while unclaimed
    base::TimePoint claimed_at;          // for the ageing of orphans
  };
  // Each entry remembers when it was written, for the ageing of orphans.
  // The call an address maps to is the key of that call's entry in call_addrs_, which lists the
  // address by this entry's key in turn: each text is kept once, as a key.
  struct AddrEntry {
    const std::string* call_id = nullptr;
    base::TimePoint written_at;
  };
  struct MetaEntry {
    RTPMeta meta;
    base::TimePoint written_at;
  };

  // One live subscription; its stop callback ends it. `registered` is set once the callback
  // exists, `ended` when it has run; an entry with both is reaped by a later Subscribe.
  struct Subscription {
    std::string channel;
    std::shared_ptr<PayloadChannel> queue;
    std::atomic<bool> registered{false};
    std::atomic<bool> ended{false};
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
  };

  // Removes the call's dialog, claim, RTPMeta, address set and address mappings; returns the
  // address list it held. Requires mu held exclusively.
  std::vector<std::string> RemoveCallLocked(std::string_view call_id);
  // Whether the call has a stored dialog. Requires mu held.
  bool HasDialogLocked(std::string_view call_id) const;
  // Puts record in entry e, re-pointing e's key at the new Call-ID text. Requires mu exclusively.
  void ReplaceRecordLocked(std::unordered_map<std::string_view, CallEntry>::iterator e,
                           PackedCall record);
  // Takes addr out of the list of the call it maps to. Requires mu held exclusively.
  void UnlistLocked(const std::string& addr, const AddrEntry& e);
  // Drops claims, address mappings and RTPMeta of calls without a stored dialog that were
  // written before cutoff, and empty address lists of such calls. Requires mu exclusively.
  void AgeOrphansLocked(base::TimePoint cutoff);
  void EndSubscription(Subscription* sub);

  // Constant after construction.
  const base::Clock& clock_;

  std::shared_mutex mu_;
  // Guarded by mu. Stored dialogs are immutable once stored: replaced, never changed.
  std::unordered_map<std::string_view, CallEntry> calls_;
  // Guarded by mu. The node identifiers that made claims, each kept once (a handful).
  std::list<std::string> nodes_;
  StringMap<AddrEntry> addrs_;
  StringMap<std::vector<const std::string*>> call_addrs_;  // keys of addrs_
  StringMap<MetaEntry> rtp_meta_;

  std::mutex subs_mu_;
  // Guarded by subs_mu_.
  StringMap<std::vector<std::shared_ptr<PayloadChannel>>> subs_;
  // Guarded by subs_mu_. Declared last so it goes first: ending a subscription may still need
  // subs_mu_ and subs.
  std::list<std::unique_ptr<Subscription>> subscriptions_;
};

// The in-memory store, stamping writes with clock (the wall clock by default).
std::unique_ptr<MemoryStore> NewMemory(const base::Clock& clock = base::SystemClock());

}  // namespace tavrel::store
