#include "correlator.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <map>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rtp/mos.h"

namespace tavrel::calls {

namespace {

constexpr uint8_t kNoPayloadType = 0xFF;  // above any 7-bit payload type

bool EqualsFolded(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// DTMF digits and comfort noise ride beside the voice codec and never say what the call sounds
// like.
bool IsVoiceCodec(std::string_view name) {
  return name != kUnknownCodec && !EqualsFolded(name, "telephone-event") &&
         !EqualsFolded(name, "CN") && !EqualsFolded(name, "comfort-noise");
}

}  // namespace

HoldState HoldOf(std::string_view side, std::string_view direction) {
  const size_t toward_announcer = side == "callee" ? kTowardCallee : kTowardCaller;
  HoldState held{};
  // sendonly: the announcer receives nothing; recvonly: it sends nothing.
  if (direction == "sendonly" || direction == "inactive") held[toward_announcer] = true;
  if (direction == "recvonly" || direction == "inactive") held[1 - toward_announcer] = true;
  return held;
}

namespace {

// One codec of a codec table and the series its packets count into. Series are created on first
// use (an unused label set must not appear in the exposition) and kept. The name lies in the
// table's allocation (CodecTable::NameOf).
struct CodecSlot {
  static constexpr uint32_t kNoName = UINT32_MAX;
  metrics::OwnedCounter* packets = nullptr;
  metrics::OwnedCounter* bytes = nullptr;
  metrics::OwnedCounter* silent = nullptr;
  uint32_t clock_rate = kDefaultClockRate;
  uint32_t name_off = kNoName;  // kNoName: the codec "unknown"
  uint32_t name_len = 0;
  uint8_t pt = 0;
  bool voice = false;  // known, and neither telephone events nor comfort noise
  rtp::AudioKind kind = rtp::AudioKind::kNone;
};
static_assert(std::is_trivially_destructible_v<CodecSlot>);

uint32_t ClockRateOf(const store::CodecInfo& info) {
  return info.clock_rate == 0 ? kDefaultClockRate : info.clock_rate;
}

}  // namespace

// The media of a call that packets touch, from its first attributed packet until the call is
// forgotten: each of the call's records points here from its own first packet on, so that a
// packet reads its record and then this. An observation resets it in place.
struct RTPCorrelator::LiveMedia {
  // What every packet reads or writes first.
  bool tracking = false;  // a packet came since the last observation
  // !codec[direction].empty(), kept here so that a packet tests it on the line it reads first.
  std::array<bool, 2> has_codec{};
  int64_t last_activity = 0;  // capture time of the latest packet, Unix nanoseconds
  int64_t answered_at = 0;    // the call's, kept in step by SetAnsweredAt
  std::array<rtp::FlowTracker, 2> ft;
  // Per direction: the first voice codec seen while tracking.
  std::array<std::string, 2> codec;
  std::shared_ptr<const Labels> labels;  // of the record the first packet matched
};

// The labels and codecs of announcements (PortsNewMsg): one table per distinct labels and
// payload types, shared by the records of every announcement that carries the same, and entered
// in the correlator's index of tables by its hash. The header, the codec slots and their names
// share one allocation, which the last record referring to it frees.
class RTPCorrelator::CodecTable {
 public:
  using Index = std::unordered_multimap<size_t, CodecTable*>;

  // The table of msg's payload types with labels, found in index or made and entered there;
  // the caller holds one reference more.
  static CodecTable* Share(Index& index, const store::PortsNewMsg& msg,
                           std::shared_ptr<const Labels> labels);
  void Ref() { ++refs_; }
  // Drops a reference; the last one takes t out of its index and frees it.
  static void Unref(CodecTable* t);

  // Slot 0 is the codec "unknown" at 8000 Hz; the others are the announced payload types below
  // 128 (a 7-bit field cannot carry more), in increasing order.
  std::span<CodecSlot> Slots() { return {FirstSlot(), slot_count_}; }
  // pt's slot; slot 0 when pt was not announced.
  CodecSlot& SlotFor(uint8_t pt) {
    const std::span<CodecSlot> slots = Slots();
    const auto it = std::lower_bound(slots.begin() + 1, slots.end(), pt,
                                     [](const CodecSlot& s, uint8_t p) { return s.pt < p; });
    return it != slots.end() && it->pt == pt ? *it : slots[0];
  }
  std::string_view NameOf(const CodecSlot& s) {
    if (s.name_off == CodecSlot::kNoName) return kUnknownCodec;
    const auto* names = reinterpret_cast<const char*>(FirstSlot() + slot_count_);
    return {names + s.name_off, s.name_len};
  }

  std::shared_ptr<const Labels> labels;
  metrics::OwnedCounter* marker = nullptr;

 private:
  using PTMap = std::map<uint8_t, store::CodecInfo>;

  CodecTable() = default;
  static CodecTable* Make(const PTMap& pt_map, std::shared_ptr<const Labels> labels);
  static size_t HashOf(const Labels* labels, const PTMap& pt_map);
  bool Holds(const Labels* labels, const PTMap& pt_map);
  CodecSlot* FirstSlot() { return std::launder(reinterpret_cast<CodecSlot*>(this + 1)); }

  Index* index_ = nullptr;
  size_t hash_ = 0;
  uint32_t refs_ = 1;
  uint32_t slot_count_ = 0;
};

RTPCorrelator::CodecTable* RTPCorrelator::CodecTable::Share(Index& index,
                                                            const store::PortsNewMsg& msg,
                                                            std::shared_ptr<const Labels> labels) {
  const size_t hash = HashOf(labels.get(), msg.pt_map);
  for (auto [it, end] = index.equal_range(hash); it != end; ++it) {
    if (it->second->Holds(labels.get(), msg.pt_map)) {
      it->second->Ref();
      return it->second;
    }
  }
  CodecTable* t = Make(msg.pt_map, std::move(labels));
  t->index_ = &index;
  t->hash_ = hash;
  index.emplace(hash, t);
  return t;
}

size_t RTPCorrelator::CodecTable::HashOf(const Labels* labels, const PTMap& pt_map) {
  size_t h = std::hash<const Labels*>{}(labels);
  for (const auto& [pt, info] : pt_map) {
    if (pt >= 128) continue;
    const size_t v = std::hash<std::string_view>{}(info.name) ^
                     ((size_t{ClockRateOf(info)} << 8) | pt) * 0x9E3779B97F4A7C15ULL;
    h = (h ^ v) * 0x100000001B3ULL;
  }
  return h;
}

bool RTPCorrelator::CodecTable::Holds(const Labels* l, const PTMap& pt_map) {
  if (labels.get() != l) return false;
  size_t i = 1;
  for (const auto& [pt, info] : pt_map) {
    if (pt >= 128) continue;
    if (i == slot_count_) return false;
    const CodecSlot& s = FirstSlot()[i++];
    if (s.pt != pt || s.clock_rate != ClockRateOf(info) || NameOf(s) != info.name) return false;
  }
  return i == slot_count_;
}

RTPCorrelator::CodecTable* RTPCorrelator::CodecTable::Make(const PTMap& pt_map,
                                                           std::shared_ptr<const Labels> labels) {
  size_t count = 1, names = 0;
  for (const auto& [pt, info] : pt_map) {
    if (pt >= 128) continue;
    ++count;
    names += info.name.size();
  }
  void* mem = ::operator new(sizeof(CodecTable) + count * sizeof(CodecSlot) + names);
  auto* t = new (mem) CodecTable();
  t->labels = std::move(labels);
  t->slot_count_ = static_cast<uint32_t>(count);
  auto* slot = new (t + 1) CodecSlot();
  char* name = reinterpret_cast<char*>(slot + count);
  uint32_t off = 0;
  for (const auto& [pt, info] : pt_map) {  // ordered by payload type
    if (pt >= 128) continue;
    CodecSlot& s = *new (++slot) CodecSlot();
    s.pt = pt;
    s.name_off = off;
    s.name_len = static_cast<uint32_t>(info.name.size());
    std::copy(info.name.begin(), info.name.end(), name + off);
    off += s.name_len;
    s.clock_rate = ClockRateOf(info);
    s.voice = IsVoiceCodec(info.name);
    s.kind = rtp::AudioKindOf(info.name);
  }
  return t;
}

void RTPCorrelator::CodecTable::Unref(CodecTable* t) {
  if (--t->refs_ > 0) return;
  for (auto [it, end] = t->index_->equal_range(t->hash_); it != end; ++it) {
    if (it->second == t) {
      t->index_->erase(it);
      break;
    }
  }
  t->~CodecTable();  // the slots are trivially destructible
  ::operator delete(t);
}

// One registered media address: everything a packet to it needs, resolved, in one cache line.
struct RTPCorrelator::MediaRecord {
  MediaRecord(CallMedia& c, CodecTable& t, uint8_t dir, int64_t registered)
      : call(&c), table(&t), registered_ns(registered), direction(dir) {
    t.Ref();
  }
  MediaRecord(const MediaRecord&) = delete;
  MediaRecord& operator=(const MediaRecord&) = delete;
  ~MediaRecord() { CodecTable::Unref(table); }

  CallMedia* call = nullptr;
  LiveMedia* live = nullptr;    // call->live, from the first packet to this address on
  CodecTable* table = nullptr;  // holds a reference
  // The codec of the latest packet's payload type, copied from its slot in the table so that a
  // packet reads the record and nothing of the table (but for a marker bit).
  metrics::OwnedCounter* packets = nullptr;
  metrics::OwnedCounter* bytes = nullptr;
  metrics::OwnedCounter* silent = nullptr;  // null until the first silent packet
  int64_t registered_ns = 0;                // on the correlator's clock
  uint32_t clock_rate = kDefaultClockRate;
  uint8_t pt = kNoPayloadType;
  bool voice = false;
  rtp::AudioKind kind = rtp::AudioKind::kNone;
  uint8_t direction = kTowardCaller;  // of the packets sent here
};

// A packet the lookahead holds: its copy and, once looked up, its record.
struct RTPCorrelator::Pending {
  // Longer payloads (no voice codec's 20 ms) are applied at once, after the pending ones.
  static constexpr size_t kMaxPayload = 480;
  rtp::MediaAddr dst;
  rtp::Header h;
  int64_t capture_ns = 0;
  MediaRecord* rec = nullptr;
  bool looked_up = false;
  uint16_t payload_len = 0;
  std::array<uint8_t, kMaxPayload> payload;
};

RTPCorrelator::RTPCorrelator(metrics::RTPCollector& m, const base::Clock& clock)
    : m_(m), clock_(clock), pending_(std::make_unique<Pending[]>(kLookahead)) {
  static_assert(sizeof(CodecTable) % alignof(CodecSlot) == 0);  // the slots follow it
  static_assert(sizeof(MediaRecord) <= 64);
}

RTPCorrelator::~RTPCorrelator() = default;

std::unique_ptr<RTPCorrelator> NewRTPCorrelator(metrics::RTPCollector& m,
                                                const base::Clock& clock) {
  return std::make_unique<RTPCorrelator>(m, clock);
}

// ---- Threads --------------------------------------------------------------------------------

void RTPCorrelator::Submit(Op op) {
  if (OnPacketThread()) {
    ApplyPending();
    op();
    return;
  }
  std::lock_guard lk(mu_);
  {
    std::lock_guard ik(inbox_mu_);
    if (owner_.load(std::memory_order_relaxed) != std::thread::id{}) {
      inbox_.push_back(std::move(op));
      queued_.store(true, std::memory_order_release);
      return;
    }
  }
  op();
}

void RTPCorrelator::ApplyQueued() {
  ApplyPending();
  std::vector<Op> ops;
  {
    std::lock_guard ik(inbox_mu_);
    ops.swap(inbox_);
    queued_.store(false, std::memory_order_relaxed);
  }
  for (Op& op : ops) op();
}

void RTPCorrelator::AttachPacketThread() {
  std::lock_guard lk(mu_);
  std::lock_guard ik(inbox_mu_);
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void RTPCorrelator::Poll() {
  ApplyPending();
  if (queued_.load(std::memory_order_acquire)) ApplyQueued();
}

void RTPCorrelator::DetachPacketThread() {
  std::lock_guard lk(mu_);
  {
    std::lock_guard ik(inbox_mu_);
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
  }
  ApplyQueued();
}

// ---- Cluster messages -----------------------------------------------------------------------

void RTPCorrelator::HandlePortsNew(store::PortsNewMsg msg) {
  Submit([this, msg = std::move(msg)] { DoPortsNew(msg); });
}

void RTPCorrelator::HandleCallState(const store::CallStateMsg& msg) {
  if (msg.state != "answered") return;
  Submit([this, msg] { DoCallState(msg); });
}

void RTPCorrelator::HandleCallState(std::string_view payload) {
  if (auto msg = store::CallStateMsgFromJSON(payload)) HandleCallState(*msg);
}

void RTPCorrelator::HandleCallEnded(std::string call_id, std::vector<std::string> addrs) {
  Submit([this, id = std::move(call_id), a = std::move(addrs)] { DoCallEnded(id, a); });
}

void RTPCorrelator::Finalize(std::string call_id, FinalizeDone done) {
  Submit([this, id = std::move(call_id), done = std::move(done)] {
    auto observed = DoFinalize(id);
    if (done) done(std::move(observed));
  });
}

void RTPCorrelator::Flush(base::TimePoint cutoff) {
  Submit([this, ns = base::ToUnixNanos(cutoff)] { DoFlush(ns); });
}

RTPCorrelator::CallMedia& RTPCorrelator::CallFor(const base::SharedText& call_id) {
  return *calls_.TryEmplaceShared(call_id).first;
}

RTPCorrelator::LiveMedia& RTPCorrelator::LiveFor(CallMedia& c) {
  if (c.live == nullptr) {
    c.live = std::make_unique<LiveMedia>();
    c.live->answered_at = c.answered_at;
  }
  return *c.live;
}

bool RTPCorrelator::Tracking(const CallMedia& c) {
  return c.live != nullptr && c.live->tracking;
}

void RTPCorrelator::SetAnsweredAt(CallMedia& c, int64_t at) {
  c.answered_at = at;
  if (c.live != nullptr) c.live->answered_at = at;
}

void RTPCorrelator::ReleaseIfUnused(CallMedia& c) {
  if (c.records == 0 && !Tracking(c) && !c.has_mark) calls_.Erase(c);
}

void RTPCorrelator::Forget(CallMedia& c) {
  if (c.live != nullptr) c.live->tracking = false;
  c.has_mark = false;
  SetAnsweredAt(c, 0);
  c.held = {};
  ReleaseIfUnused(c);
}

void RTPCorrelator::DropRecord(MediaRecord* r) {
  if (r == nullptr) return;
  CallMedia& c = *r->call;
  --c.records;
  ReleaseIfUnused(c);
}

std::shared_ptr<const RTPCorrelator::Labels> RTPCorrelator::LabelsFor(
    const store::PortsNewMsg& msg) {
  return labels_.Share({msg.src_ip, msg.dst_ip, msg.from_domain, msg.to_domain});
}

void RTPCorrelator::DoPortsNew(const store::PortsNewMsg& msg) {
  CallMedia& c = CallFor(msg.call_id);
  CodecTable* table = CodecTable::Share(tables_, msg, LabelsFor(msg));
  const int64_t now_ns = base::ToUnixNanos(clock_.Now());
  const uint8_t direction = msg.side == "callee" ? kTowardCallee : kTowardCaller;
  c.has_mark = true;
  c.held = HoldOf(msg.side, msg.direction);
  c.seen_ns = now_ns;
  for (const auto& addr : msg.addrs) {
    ++c.records;
    auto rec = std::make_unique<MediaRecord>(c, *table, direction, now_ns);
    DropRecord(PutAddr(addr, std::move(rec)).get());
  }
  CodecTable::Unref(table);
}

size_t RTPCorrelator::V6KeyHash::operator()(const V6Key& k) const noexcept {
  uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, k.ip.data(), 8);
  std::memcpy(&lo, k.ip.data() + 8, 8);
  return std::hash<uint64_t>{}((hi * 0x9E3779B97F4A7C15ULL) ^ lo ^ (uint64_t{k.port} << 48));
}

std::unique_ptr<RTPCorrelator::MediaRecord> RTPCorrelator::PutAddr(
    const std::string& addr, std::unique_ptr<MediaRecord> rec) {
  const auto bin = rtp::MediaAddr::FromText(addr);
  if (!bin) return std::exchange(text_addrs_[addr], std::move(rec));
  if (!bin->v6) return std::exchange(*addrs_.TryEmplace(bin->V4Key()).first, std::move(rec));
  return std::exchange(v6_addrs_[V6Key{bin->ip6, bin->port}], std::move(rec));
}

RTPCorrelator::MediaRecord* RTPCorrelator::FindV6(const rtp::MediaAddr& a) const {
  const auto it = v6_addrs_.find(V6Key{a.ip6, a.port});
  return it == v6_addrs_.end() ? nullptr : it->second.get();
}

void RTPCorrelator::DoCallState(const store::CallStateMsg& msg) {
  CallMedia& c = CallFor(msg.call_id);
  c.has_mark = true;
  SetAnsweredAt(c, msg.at);
  c.seen_ns = base::ToUnixNanos(clock_.Now());
}

void RTPCorrelator::RemoveAddr(const std::string& addr, const std::string& call_id) {
  std::unique_ptr<MediaRecord> rec;
  const auto bin = rtp::MediaAddr::FromText(addr);
  if (bin && !bin->v6) {
    const auto* r = addrs_.Find(bin->V4Key());
    if (r == nullptr || CallIDOf(*(*r)->call) != call_id) return;
    rec = addrs_.Take(bin->V4Key());
  } else if (bin) {
    auto it = v6_addrs_.find(V6Key{bin->ip6, bin->port});
    if (it == v6_addrs_.end() || CallIDOf(*it->second->call) != call_id) return;
    rec = std::move(it->second);
    v6_addrs_.erase(it);
  } else {
    auto it = text_addrs_.find(addr);
    if (it == text_addrs_.end() || CallIDOf(*it->second->call) != call_id) return;
    rec = std::move(it->second);
    text_addrs_.erase(it);
  }
  DropRecord(rec.get());
}

void RTPCorrelator::DoCallEnded(const std::string& call_id, const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) RemoveAddr(a, call_id);
  CallMedia* c = calls_.Find(call_id);
  if (c == nullptr) return;
  if (Tracking(*c)) EmitQuality(*c);
  Forget(*c);
}

std::optional<callrecords::Media> RTPCorrelator::DoFinalize(const std::string& call_id) {
  CallMedia* c = calls_.Find(call_id);
  if (c == nullptr || !Tracking(*c)) return std::nullopt;
  return ObserveAndReset(*c);
}

std::optional<callrecords::Media> RTPCorrelator::ObserveAndReset(CallMedia& c) {
  auto observed = EmitQuality(c);
  Forget(c);
  return observed;
}

void RTPCorrelator::DoFlush(int64_t cutoff_ns) {
  std::vector<CallMedia*> idle;
  calls_.ForEach([&](CallMedia& c) {
    if (Tracking(c) && c.live->last_activity < cutoff_ns) idle.push_back(&c);
  });
  for (CallMedia* c : idle) ObserveAndReset(*c);

  // A registration is kept while its call has media, and otherwise for as long as a call may
  // wait for it: the offer's addresses are announced at the INVITE, long before the callee
  // answers and media flows to them.
  const auto stale = [&](const MediaRecord& r) {
    return !Tracking(*r.call) && r.registered_ns < cutoff_ns;
  };
  const auto dropped =
      addrs_.EraseIf([&](uint64_t, const std::unique_ptr<MediaRecord>& r) { return stale(*r); });
  for (const auto& rec : dropped) DropRecord(rec.get());
  const auto drop_stale = [&](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      if (!stale(*it->second)) {
        ++it;
        continue;
      }
      std::unique_ptr<MediaRecord> rec = std::move(it->second);
      it = map.erase(it);
      DropRecord(rec.get());
    }
  };
  drop_stale(text_addrs_);
  drop_stale(v6_addrs_);
  labels_.Sweep();
  calls_.EraseIf(
      [&](const CallMedia& c) { return c.seen_ns < cutoff_ns && !Tracking(c) && c.records == 0; });
}

// ---- Packets --------------------------------------------------------------------------------

void RTPCorrelator::Record(std::span<const uint8_t> payload, const rtp::MediaAddr& dst,
                           int64_t capture_ns, const rtp::Header& h) {
  if (OnPacketThread()) {
    if (queued_.load(std::memory_order_acquire)) ApplyQueued();
    Defer(payload, dst, capture_ns, h);
    return;
  }
  std::lock_guard lk(mu_);
  ApplyNow(payload, dst, capture_ns, h);
}

void RTPCorrelator::ApplyNow(std::span<const uint8_t> payload, const rtp::MediaAddr& dst,
                             int64_t capture_ns, const rtp::Header& h) {
  if (MediaRecord* r = FindRecord(dst)) Apply(*r, payload, capture_ns, h);
}

RTPCorrelator::MediaRecord* RTPCorrelator::FindRecord(const rtp::MediaAddr& dst) const {
  // IPv4 keeps the path it had: the IPv6 lookup is laid out off it.
  if (__builtin_expect(dst.v6, 0)) return FindV6(dst);
  const auto* r = addrs_.Find(dst.V4Key());
  return r == nullptr ? nullptr : r->get();
}

// The ages (from the newest, 0) at which a pending packet's record is looked up (its slot has
// had that many packets' time to load) and then read to load what the packet will touch.
namespace {
constexpr size_t kLookUpAge = 3;
constexpr size_t kLoadAge = 5;
}  // namespace

RTPCorrelator::Pending& RTPCorrelator::PendingAt(size_t age_from_oldest) {
  return pending_[(pending_first_ + age_from_oldest) % kLookahead];
}

void RTPCorrelator::Defer(std::span<const uint8_t> payload, const rtp::MediaAddr& dst,
                          int64_t capture_ns, const rtp::Header& h) {
  if (payload.size() > Pending::kMaxPayload) {
    ApplyPending();
    ApplyNow(payload, dst, capture_ns, h);
    return;
  }
  if (pending_count_ == kLookahead) ApplyOldest();
  Pending& p = PendingAt(pending_count_++);
  p.dst = dst;
  p.h = h;
  p.capture_ns = capture_ns;
  p.rec = nullptr;
  p.looked_up = false;
  p.payload_len = static_cast<uint16_t>(payload.size());
  std::memcpy(p.payload.data(), payload.data(), payload.size());
  if (!dst.v6) addrs_.Prefetch(dst.V4Key());
  if (pending_count_ > kLookUpAge) {
    Pending& q = PendingAt(pending_count_ - 1 - kLookUpAge);
    q.rec = FindRecord(q.dst);
    q.looked_up = true;
    __builtin_prefetch(q.rec);
  }
  if (pending_count_ > kLoadAge) {
    const Pending& q = PendingAt(pending_count_ - 1 - kLoadAge);
    if (const MediaRecord* r = q.rec) {
      __builtin_prefetch(r->packets, 1);
      __builtin_prefetch(r->bytes, 1);
      if (const LiveMedia* live = r->live) {
        __builtin_prefetch(live, 1);
        // A flow tracker spans two cache lines.
        const auto* ft = reinterpret_cast<const char*>(&live->ft[r->direction]);
        __builtin_prefetch(ft, 1);
        __builtin_prefetch(ft + 64, 1);
      }
    }
  }
}

void RTPCorrelator::ApplyOldest() {
  Pending& p = PendingAt(0);
  pending_first_ = (pending_first_ + 1) % kLookahead;
  --pending_count_;
  MediaRecord* r = p.looked_up ? p.rec : FindRecord(p.dst);
  if (r != nullptr) Apply(*r, {p.payload.data(), p.payload_len}, p.capture_ns, p.h);
}

void RTPCorrelator::ApplyPending() {
  while (pending_count_ > 0) ApplyOldest();
}

void RTPCorrelator::ResolveCodec(MediaRecord& r, uint8_t pt) {
  CodecTable& t = *r.table;
  CodecSlot& s = t.SlotFor(pt);
  if (s.packets == nullptr) {
    const Labels& l = *t.labels;
    const std::string_view name = t.NameOf(s);
    s.packets = &m_.packets_total.With(l.src_ip, l.dst_ip, l.from_domain, l.to_domain, name);
    s.bytes = &m_.bytes_total.With(l.src_ip, l.dst_ip, l.from_domain, l.to_domain, name);
  }
  r.pt = pt;
  r.voice = s.voice;
  r.kind = s.kind;
  r.clock_rate = s.clock_rate;
  r.packets = s.packets;
  r.bytes = s.bytes;
  r.silent = s.silent;
}

void RTPCorrelator::Apply(MediaRecord& r, std::span<const uint8_t> payload, int64_t capture_ns,
                          const rtp::Header& h) {
  if (r.pt != h.payload_type) ResolveCodec(r, h.payload_type);
  if (__builtin_expect(r.live == nullptr, 0)) r.live = &LiveFor(*r.call);
  LiveMedia& c = *r.live;
  const uint8_t dir = r.direction;
  if (!c.tracking) {
    c.tracking = true;
    c.labels = r.table->labels;
    c.codec = {};
    c.has_codec = {};
    for (auto& ft : c.ft) ft.Clear();
  }
  c.last_activity = capture_ns;
  if (r.voice && !c.has_codec[dir]) {
    c.codec[dir] = r.table->NameOf(r.table->SlotFor(r.pt));
    c.has_codec[dir] = !c.codec[dir].empty();
  }
  const rtp::AudioResult res =
      c.ft[dir].UpdateAudio(payload, capture_ns, r.clock_rate, r.kind, c.answered_at, h);

  if (res.analyzed && res.silent) {
    if (r.silent == nullptr) {
      CodecSlot& s = r.table->SlotFor(r.pt);
      if (s.silent == nullptr) {
        const Labels& l = *r.table->labels;
        s.silent = &m_.silent_packets_total.With(l.src_ip, l.dst_ip, l.from_domain, l.to_domain,
                                                 r.table->NameOf(s));
      }
      r.silent = s.silent;
    }
    r.silent->Increment();
  }
  r.packets->Increment();
  r.bytes->Increment(static_cast<double>(h.payload_len));
  if (h.marker) {
    CodecTable& t = *r.table;
    if (t.marker == nullptr) {
      const Labels& l = *t.labels;
      t.marker = &m_.marker_events_total.With(l.src_ip, l.dst_ip, l.from_domain, l.to_domain);
    }
    t.marker->Increment();
  }
}

// ---- Quality --------------------------------------------------------------------------------

std::optional<callrecords::Media> RTPCorrelator::EmitQuality(const CallMedia& call) {
  const LiveMedia& c = *call.live;
  if (c.ft[0].Packets() + c.ft[1].Packets() < kMinQualityPackets) return std::nullopt;
  const Labels& l = *c.labels;
  const auto& [src, dst, from, to] = std::tie(l.src_ip, l.dst_ip, l.from_domain, l.to_domain);
  const std::string_view call_id = CallIDOf(call);
  const base::TimePoint now = clock_.Now();
  callrecords::Media media;
  // The worse direction decides: the larger jitter and loss, the smaller MOS (each with the
  // codec of its own direction).
  double jitter = 0, loss = 0, mos = 0;
  std::string mos_codec(kUnknownCodec);
  rtp::SilenceTotals silence;
  for (size_t d = 0; d < 2; ++d) {
    const rtp::FlowTracker& ft = c.ft[d];
    const rtp::SilenceTotals s = ft.Silence();
    silence += s;
    if (ft.Packets() == 0) continue;
    callrecords::DirectionMedia& dm = media.directions.emplace_back();
    dm.direction = d == kTowardCaller ? "to_caller" : "to_callee";
    dm.codec = c.codec[d].empty() ? kUnknownCodec : c.codec[d];
    dm.packets = ft.Packets();
    dm.lost = ft.Lost();
    dm.loss_ratio = ft.LossRatio();
    dm.jitter_seconds = ft.Jitter();
    dm.mos = rtp::CalcMOS(dm.codec, dm.loss_ratio);
    if (s.analyzed > 0) dm.silence_ratio = s.Ratio();
    jitter = std::max(jitter, dm.jitter_seconds);
    loss = std::max(loss, dm.loss_ratio);
    if (media.directions.size() == 1 || dm.mos < mos) {
      mos = dm.mos;
      mos_codec = dm.codec;
    }
  }
  m_.jitter.With(src, dst, from, to).Observe(jitter, call_id, now);
  m_.loss_ratio.With(src, dst, from, to).Observe(loss, call_id, now);
  if (silence.analyzed > 0) {
    if (EmitSilencePhase(l, "answered", silence.Ratio(), m_.silence_ratio)) {
      media.mute_phases.emplace_back("answered");
    }
    if (silence.pre_answer_analyzed > 0 &&
        EmitSilencePhase(l, "pre_answer", silence.PreAnswerRatio(), m_.pre_answer_silence_ratio)) {
      media.mute_phases.emplace_back("pre_answer");
    }
  }
  m_.mos.With(src, dst, from, to, mos_codec).Observe(mos, call_id, now);
  media.one_way_audio = IsOneWayAudio({&c.ft[0], &c.ft[1]}, call.held, call.answered_at != 0);
  if (media.one_way_audio) m_.one_way_audio_calls_total.With(src, dst, from, to).Increment();
  const uint64_t evicted = c.ft[0].FlowsEvicted() + c.ft[1].FlowsEvicted();
  if (evicted > 0) {
    m_.streams_evicted_total.With(src, dst, from, to).Increment(static_cast<double>(evicted));
  }
  return media;
}

bool RTPCorrelator::EmitSilencePhase(const Labels& l, std::string_view phase, double ratio,
                                     metrics::HistogramVec<metrics::kCallLabels>& family) {
  family.With(l.src_ip, l.dst_ip, l.from_domain, l.to_domain).Observe(ratio);
  if (ratio < kMuteRatio) return false;
  m_.mute_calls_total.With(l.src_ip, l.dst_ip, l.from_domain, l.to_domain, phase).Increment();
  return true;
}

bool IsOneWayAudio(const std::array<const rtp::FlowTracker*, 2>& media, const HoldState& held,
                   bool answered) {
  if (answered) {
    for (size_t d = 0; d < 2; ++d) {
      const size_t other = 1 - d;
      if (media[d]->Packets() >= kOneWayMinPackets && media[other]->Packets() == 0 &&
          !held[other]) {
        return true;
      }
    }
  }
  bool active = false;
  bool silent = false;
  for (size_t d = 0; d < 2; ++d) {
    if (held[d]) continue;
    for (const auto& [ssrc, s] : media[d]->SilenceBySSRC()) {
      if (s.analyzed < kOneWayMinAnalyzed) continue;
      const double ratio = static_cast<double>(s.silent) / static_cast<double>(s.analyzed);
      if (ratio < kOneWayActiveBelow) active = true;
      if (ratio >= kOneWaySilentFrom) silent = true;
    }
  }
  return active && silent;
}

}  // namespace tavrel::calls
