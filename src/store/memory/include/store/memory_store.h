// MemoryStore: the Store of a monitor that runs alone, and its in-process publish/subscribe bus.
//
// Dialogs, claims, media-address maps and RTPMeta records live in hash maps guarded by one
// reader/writer lock `mu` (lookups shared, changes exclusive, EvictOlderThan exclusive for its
// whole pass). A call's claim, dialog and media addresses share one entry in one block, its
// dialog packed into another; the Call-ID is shared with the caller when it hands one in as a
// SharedText (a call not answered yet costs about 140 bytes here besides its Call-ID, and about
// 30 more per canonical IPv4 media address). A media address is kept once, as the
// key of its mapping: canonical IPv4 text ("a.b.c.d:port") in 48 bits, any other text as it is; the
// call's entry lists the keys. The store copies records on the way in and out and never keeps a
// caller's object. TTL arguments are ignored: a call with a stored dialog leaves through
// EvictOlderThan (its updated_at) or ExpireCall. Claims, address mappings and RTPMeta records of
// calls that have no stored dialog are aged out by EvictOlderThan by the time they were written
// (the store's clock), so a monitor that keeps seeing half calls does not grow without bound.
//
// The bus: `subs_mu_` guards `subs` only and is never held together with `mu`. Offers are made
// under `subs_mu_` and never wait (a full queue drops the payload for that subscriber), so no
// offer reaches a queue after its subscription has ended and closed it. Every operation is safe
// from any thread and none returns an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/block_map.h"
#include "base/clock.h"
#include "base/u64_map.h"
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

  // A media address by its key: canonical IPv4 text as (48 bits << 1) | 1, any other text as
  // the address of its key in text_addrs_ (aligned, so the low bit is 0). Never 0.
  using AddrRef = uintptr_t;
  static_assert(sizeof(AddrRef) >= sizeof(uint64_t));

  // The media addresses mapped to one call, in the order they were mapped, in one word: a
  // single AddrRef inline (a call not answered yet has announced one address), two or more in
  // a zero-terminated array that the word points to (tagged kMany).
  class AddrList {
   public:
    AddrList() = default;
    AddrList(AddrList&& o) noexcept : word_(std::exchange(o.word_, 0)) {}
    AddrList& operator=(AddrList&&) = delete;
    ~AddrList() { delete[] Many(); }

    bool empty() const { return word_ == 0; }
    // Appends a, which the list does not hold.
    void Add(AddrRef a);
    // Takes a out, if there, keeping the order of the others.
    void Remove(AddrRef a);
    template <typename F>
    void ForEach(F f) const {
      if (const AddrRef* a = Many()) {
        for (; *a != 0; ++a) f(*a);
      } else if (word_ != 0) {
        f(word_);
      }
    }

   private:
    // An AddrRef has bit 0 set or bits 0 and 1 clear.
    static constexpr uintptr_t kMany = 2;
    AddrRef* Many() const {
      if ((word_ & 3) != kMany) return nullptr;
      return reinterpret_cast<AddrRef*>(word_ & ~kMany);  // NOLINT(performance-no-int-to-ptr)
    }

    uintptr_t word_ = 0;  // 0: empty
  };

  // A claimed call, a call whose dialog is stored or one that media addresses are mapped to (or
  // any of these together), under its Call-ID. The entry stays where it is, so address mappings
  // point to it. Without a dialog, the record keeps when the call was claimed, for the ageing of
  // orphans.
  struct CallEntry {
    PackedCall record;
    const std::string* owner = nullptr;  // in nodes_; null while unclaimed
    AddrList addrs;
  };
  using CallTable = base::BlockMap<CallEntry>;
  static std::string_view CallIDOf(const CallEntry& e) { return CallTable::KeyOf(e); }
  // Each mapping remembers when it was written, for the ageing of orphans.
  struct AddrEntry {
    CallEntry* call = nullptr;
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
  // The same for the call of entry e.
  std::vector<std::string> RemoveCallLocked(CallEntry& e);
  // Whether the call has a stored dialog. Requires mu held.
  bool HasDialogLocked(std::string_view call_id) const;
  // The entry of call_id, made (unclaimed, without dialog) when there is none. Requires mu
  // exclusively.
  CallEntry& EntryLocked(const base::SharedText& call_id);
  // Takes a out of call's list, and call out of calls_ when nothing is left of it. Requires mu
  // exclusively.
  void UnlistLocked(AddrRef a, CallEntry& call);
  // a's text.
  static std::string TextOf(AddrRef a);
  // The key in text_addrs_ that a (bit 0 clear) refers to.
  static const std::string& TextKeyOf(AddrRef a);
  // Takes a's mapping out. Requires mu exclusively.
  void EraseAddrLocked(AddrRef a);
  // Drops claims, address mappings and RTPMeta of calls without a stored dialog that were
  // written before cutoff, and empty address lists of such calls. Requires mu exclusively.
  void AgeOrphansLocked(base::TimePoint cutoff);
  void EndSubscription(Subscription* sub);

  // Constant after construction.
  const base::Clock& clock_;

  std::shared_mutex mu_;
  // Guarded by mu. Stored dialogs are immutable once stored: replaced, never changed.
  CallTable calls_;
  // Guarded by mu. The node identifiers that made claims, each kept once (a handful).
  std::list<std::string> nodes_;
  // By the 48 bits of canonical IPv4 text; seven eighths full at most, as a lookup here is per
  // SIP message, not per packet.
  base::U64Map<AddrEntry, 7> v4_addrs_;
  StringMap<AddrEntry> text_addrs_;  // every other address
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
