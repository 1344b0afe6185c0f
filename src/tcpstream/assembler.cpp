#include "tcpstream/assembler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <string>

#include "base/ip_text.h"
#include "base/log.h"

namespace tavrel::tcpstream {
namespace {

namespace log = base::log;

std::atomic<bool> g_debug_log{false};
std::atomic<bool> g_memuse_log{false};

bool DebugOn() {
  return g_debug_log.load(std::memory_order_relaxed) && log::Enabled(log::kDebug);
}
bool MemuseOn() {
  return g_memuse_log.load(std::memory_order_relaxed) && log::Enabled(log::kDebug);
}

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Bookkeeping a held segment costs beyond its payload (record and allocation), so that a flood
// of tiny segments is charged for what it really takes.
constexpr size_t kHeldOverhead = 64;

// Signed distance from b to a in sequence space (RFC 1982 serial arithmetic).
int32_t SeqDiff(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b);
}

struct Key {
  Endpoint src;
  Endpoint dst;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

std::string EndpointText(const Endpoint& e, uint16_t port) {
  base::IPTextBuffer buf;
  const std::string_view ip = base::FormatIPv6(e.ip, buf);
  std::string s;
  if (base::IsIPv4Mapped(e.ip)) {
    s.append(ip);
  } else {
    s.append("[").append(ip).append("]");
  }
  return s.append(":").append(std::to_string(port));
}

std::string KeyText(const Key& k) {
  return EndpointText(k.src, k.src_port) + "->" + EndpointText(k.dst, k.dst_port);
}

struct Held {
  uint32_t seq = 0;
  bool end = false;  // FIN or RST
  int64_t seen = 0;
  std::vector<uint8_t> bytes;
};

struct Stream {
  explicit Stream(const FramerLimits& fl) : framer(fl) {}

  Key key;
  bool live = false;
  bool started = false;   // next_seq is valid
  bool syn_seen = false;  // started from a captured SYN with sequence number isn
  uint32_t isn = 0;
  uint32_t next_seq = 0;
  uint32_t anchor = 0;  // orders held segments while not started
  int64_t last_seen = 0;
  int64_t fed_ns = 0;  // latest capture time of the bytes handed to the framer
  // Intrusive lists ordered by last segment: all streams, and those that hold bytes.
  uint32_t prev = kNone, next = kNone;
  uint32_t hprev = kNone, hnext = kNone;
  bool holding = false;
  size_t held_bytes = 0;
  size_t accounted = 0;    // this stream's share of Impl::total
  std::vector<Held> held;  // ordered by sequence number
  Framer framer;
};

// An intrusive doubly linked list over stream records; Prev and Next select the link fields.
template <uint32_t Stream::*Prev, uint32_t Stream::*Next>
struct StreamList {
  uint32_t head = kNone, tail = kNone;

  void PushBack(std::deque<Stream>& pool, uint32_t id) {
    pool[id].*Prev = tail;
    pool[id].*Next = kNone;
    if (tail != kNone) {
      pool[tail].*Next = id;
    } else {
      head = id;
    }
    tail = id;
  }
  void Remove(std::deque<Stream>& pool, uint32_t id) {
    const uint32_t p = pool[id].*Prev, n = pool[id].*Next;
    if (p != kNone) {
      pool[p].*Next = n;
    } else {
      head = n;
    }
    if (n != kNone) {
      pool[n].*Prev = p;
    } else {
      tail = p;
    }
    pool[id].*Prev = pool[id].*Next = kNone;
  }
  void MoveToBack(std::deque<Stream>& pool, uint32_t id) {
    if (tail == id) return;
    Remove(pool, id);
    PushBack(pool, id);
  }
};

// Open-addressing hash table from Key to stream record, linear probing with backward-shift
// deletion. Seeded per process so that crafted address sets cannot aim at one probe chain.
class StreamTable {
 public:
  StreamTable(size_t initial, uint64_t seed) : seed_(seed) {
    size_t n = 16;
    while (n < initial * 2) n *= 2;
    slots_.assign(n, kNone);
  }

  uint32_t Find(const std::deque<Stream>& pool, const Key& k) const {
    for (size_t i = Hash(k) & Mask(); slots_[i] != kNone; i = (i + 1) & Mask()) {
      if (pool[slots_[i]].key == k) return slots_[i];
    }
    return kNone;
  }

  void Insert(const std::deque<Stream>& pool, uint32_t id) {
    if ((count_ + 1) * 2 > slots_.size()) Grow(pool);
    Place(pool[id].key, id);
    ++count_;
  }

  void Erase(const std::deque<Stream>& pool, const Key& k) {
    size_t i = Hash(k) & Mask();
    while (pool[slots_[i]].key != k) i = (i + 1) & Mask();
    slots_[i] = kNone;
    --count_;
    // Shift later members of the chain back so no lookup stops early at the hole.
    for (size_t j = (i + 1) & Mask(); slots_[j] != kNone; j = (j + 1) & Mask()) {
      const size_t home = Hash(pool[slots_[j]].key) & Mask();
      if (((j - home) & Mask()) >= ((j - i) & Mask())) {
        slots_[i] = slots_[j];
        slots_[j] = kNone;
        i = j;
      }
    }
  }

  size_t Capacity() const { return slots_.size(); }

 private:
  size_t Mask() const { return slots_.size() - 1; }

  size_t Hash(const Key& k) const {
    uint64_t w[4];
    std::memcpy(w, k.src.ip.data(), 16);
    std::memcpy(w + 2, k.dst.ip.data(), 16);
    uint64_t a = seed_;
    for (const uint64_t x : w) a = (a ^ x) * 0x9E3779B97F4A7C15ULL;
    uint64_t b = (uint64_t{k.src_port} << 16 | k.dst_port) ^ (seed_ >> 17);
    a *= 0x9E3779B97F4A7C15ULL;
    a ^= a >> 29;
    a += b * 0xC2B2AE3D27D4EB4FULL;
    a ^= a >> 32;
    a *= 0x94D049BB133111EBULL;
    a ^= a >> 31;
    return static_cast<size_t>(a);
  }

  void Place(const Key& k, uint32_t id) {
    size_t i = Hash(k) & Mask();
    while (slots_[i] != kNone) i = (i + 1) & Mask();
    slots_[i] = id;
  }

  void Grow(const std::deque<Stream>& pool) {
    std::vector<uint32_t> old(slots_.size() * 2, kNone);
    old.swap(slots_);
    for (uint32_t id : old) {
      if (id != kNone) Place(pool[id].key, id);
    }
  }

  uint64_t seed_;
  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

}  // namespace

void SetDebugLog(bool on) {
  g_debug_log.store(on, std::memory_order_relaxed);
}
void SetMemuseLog(bool on) {
  g_memuse_log.store(on, std::memory_order_relaxed);
}

struct Assembler::Impl final : MessageSink {
  Impl(MessageQueue& q, Limits l)
      : out(q), limits(l), table(l.initial_streams, std::random_device{}()) {
    for (size_t i = 0; i < l.initial_streams; ++i) {
      pool.emplace_back(limits.framer);
      free.push_back(static_cast<uint32_t>(i));
    }
    std::reverse(free.begin(), free.end());
  }

  // MessageSink: the framers deliver here, on the calling thread.
  void Deliver(std::vector<uint8_t>&& m) override {
    ++stats.messages_framed;
    if (!out.Send(FramedMessage{std::move(m), feed_ns})) ++stats.messages_undelivered;
  }
  void Dropped(DropReason why) override {
    ++stats.messages_dropped;
    if (DebugOn()) {
      log::Debug("tcp stream message dropped",
                 {{"reason", why == DropReason::kLineTooLong      ? "header line too long"
                             : why == DropReason::kHeaderTooLarge ? "header block too large"
                                                                  : "body too large"}});
    }
  }

  void Assemble(const Endpoint& src, const Endpoint& dst, const packet::TCP& tcp, int64_t ts);
  uint32_t Create(const Key& k);
  void Accept(uint32_t id, uint32_t seq, packet::Bytes data, bool end, int64_t ts);
  void Feed(uint32_t id, std::span<const uint8_t> data, int64_t seen);
  void Hold(uint32_t id, uint32_t seq, packet::Bytes data, bool end, int64_t ts);
  void DrainHeld(uint32_t id);
  void SkipGap(uint32_t id);
  void Close(uint32_t id, const char* why);
  void Finish(uint32_t id, const char* why);
  void Account(uint32_t id);
  void EnforceTotal();
  void FlushOlderThan(int64_t cutoff);
  void FlushAll();
  void LogMemuse(const char* when) const;

  MessageQueue& out;
  const Limits limits;
  std::deque<Stream> pool;     // stream records; never shrinks, addresses stay put
  std::vector<uint32_t> free;  // unused records
  StreamTable table;
  StreamList<&Stream::prev, &Stream::next> by_age;     // every live stream
  StreamList<&Stream::hprev, &Stream::hnext> holders;  // live streams that buffer bytes
  size_t live = 0;
  size_t total = 0;  // sum of Stream::accounted
  AssemblerStats stats;
  std::atomic<int64_t> active_streams{0};
  int64_t feed_ns = 0;  // fed_ns of the stream whose framer is running, for Deliver
};

void Assembler::Impl::Assemble(const Endpoint& src, const Endpoint& dst, const packet::TCP& tcp,
                               int64_t ts) {
  const bool syn = tcp.Has(packet::TCP::kSYN);
  const bool end = tcp.Has(packet::TCP::kFIN) || tcp.Has(packet::TCP::kRST);
  const packet::Bytes payload = tcp.payload;
  if (!syn && !end && payload.empty()) return;
  const Key k{src, dst, tcp.src_port, tcp.dst_port};
  uint32_t id = table.Find(pool, k);
  if (id == kNone) {
    if (!syn && payload.empty()) return;
    id = Create(k);
  } else if (syn && pool[id].syn_seen && tcp.seq != pool[id].isn) {
    Finish(id, "new connection");
    id = Create(k);
  }
  Stream& s = pool[id];
  s.last_seen = ts;
  by_age.MoveToBack(pool, id);
  if (s.holding) holders.MoveToBack(pool, id);
  if (DebugOn()) {
    log::Debug("tcp segment", {{"stream", KeyText(k)},
                               {"seq", static_cast<int64_t>(tcp.seq)},
                               {"len", static_cast<int64_t>(payload.size())},
                               {"flags", static_cast<int64_t>(tcp.flags)}});
  }
  // The payload of a SYN begins one past its sequence number.
  const uint32_t data_seq = syn ? tcp.seq + 1 : tcp.seq;
  if (!s.started && syn) {
    s.started = true;
    s.syn_seen = true;
    s.isn = tcp.seq;
    s.next_seq = data_seq;
  }
  if (s.started && SeqDiff(data_seq, s.next_seq) <= 0) {
    Accept(id, data_seq, payload, end, ts);
  } else {
    Hold(id, data_seq, payload, end, ts);
  }
  if (pool[id].live) Account(id);
  EnforceTotal();
}

uint32_t Assembler::Impl::Create(const Key& k) {
  if (live >= limits.max_streams && by_age.head != kNone) {
    ++stats.streams_evicted;
    Finish(by_age.head, "too many streams");
    if (MemuseOn()) LogMemuse("stream bound");
  }
  uint32_t id;
  if (free.empty()) {
    id = static_cast<uint32_t>(pool.size());
    pool.emplace_back(limits.framer);
  } else {
    id = free.back();
    free.pop_back();
  }
  Stream& s = pool[id];
  s.key = k;
  s.live = true;
  s.started = s.syn_seen = s.holding = false;
  s.held_bytes = s.accounted = 0;
  s.fed_ns = 0;
  table.Insert(pool, id);
  by_age.PushBack(pool, id);
  ++live;
  active_streams.fetch_add(1, std::memory_order_relaxed);
  if (DebugOn()) log::Debug("tcp stream created", {{"stream", KeyText(k)}});
  return id;
}

// Delivers the part of an in-order segment (seq at or before next_seq) that is new.
void Assembler::Impl::Accept(uint32_t id, uint32_t seq, packet::Bytes data, bool end, int64_t ts) {
  Stream& s = pool[id];
  const auto already = static_cast<size_t>(-static_cast<int64_t>(SeqDiff(seq, s.next_seq)));
  if (already < data.size()) {
    s.next_seq = seq + static_cast<uint32_t>(data.size());
    Feed(id, data.subspan(already), ts);
  }
  if (end) {
    Close(id, "fin or rst");
    return;
  }
  DrainHeld(id);
}

void Assembler::Impl::Hold(uint32_t id, uint32_t seq, packet::Bytes data, bool end, int64_t ts) {
  Stream& s = pool[id];
  if (!s.started && s.held.empty()) s.anchor = seq;
  const uint32_t ref = s.started ? s.next_seq : s.anchor;
  const int32_t key = SeqDiff(seq, ref);
  auto it = s.held.end();
  while (it != s.held.begin() && SeqDiff(std::prev(it)->seq, ref) > key) --it;
  if (it != s.held.begin() && std::prev(it)->seq == seq) {
    // A retransmission of held data: keep the longer copy and the earlier arrival.
    Held& h = *std::prev(it);
    h.end = h.end || end;
    if (data.size() > h.bytes.size()) {
      s.held_bytes += data.size() - h.bytes.size();
      h.bytes.assign(data.begin(), data.end());
    }
  } else {
    s.held.insert(it, Held{seq, end, ts, std::vector<uint8_t>(data.begin(), data.end())});
    s.held_bytes += data.size();
  }
  if (DebugOn()) {
    log::Debug("tcp stream holding segment",
               {{"stream", KeyText(s.key)},
                {"seq", static_cast<int64_t>(seq)},
                {"started", s.started},
                {"held_segments", static_cast<int64_t>(s.held.size())}});
  }
  while (pool[id].live && (pool[id].held_bytes > limits.max_held_per_stream ||
                           pool[id].held.size() > limits.max_segments_per_stream)) {
    ++stats.gaps_forced;
    SkipGap(id);
    if (MemuseOn()) LogMemuse("stream hold bound");
  }
}

// Delivers held segments that are now in order.
void Assembler::Impl::DrainHeld(uint32_t id) {
  Stream& s = pool[id];
  while (!s.held.empty() && SeqDiff(s.held.front().seq, s.next_seq) <= 0) {
    Held h = std::move(s.held.front());
    s.held.erase(s.held.begin());
    s.held_bytes -= h.bytes.size();
    const auto already = static_cast<size_t>(-static_cast<int64_t>(SeqDiff(h.seq, s.next_seq)));
    if (already < h.bytes.size()) {
      s.next_seq = h.seq + static_cast<uint32_t>(h.bytes.size());
      Feed(id, std::span<const uint8_t>(h.bytes).subspan(already), h.seen);
    }
    if (h.end) {
      Close(id, "fin or rst");
      return;
    }
  }
}

// Frames data of the stream. A message is complete only once its last byte is here, so it is
// stamped with the latest capture time of the stream's bytes so far: a held segment released by
// the one that filled the gap takes the later instant of the two.
void Assembler::Impl::Feed(uint32_t id, std::span<const uint8_t> data, int64_t seen) {
  Stream& s = pool[id];
  s.fed_ns = std::max(s.fed_ns, seen);
  feed_ns = s.fed_ns;
  s.framer.Feed(data, *this);
}

// Gives up on the data before the first held segment: the stream goes on from there.
void Assembler::Impl::SkipGap(uint32_t id) {
  Stream& s = pool[id];
  const uint32_t first = s.held.front().seq;
  if (!s.started || SeqDiff(first, s.next_seq) > 0) {
    if (DebugOn()) {
      log::Debug("tcp stream skipping gap", {{"stream", KeyText(s.key)},
                                             {"started", s.started},
                                             {"from", static_cast<int64_t>(s.next_seq)},
                                             {"to", static_cast<int64_t>(first)}});
    }
    s.started = true;
    s.next_seq = first;
  }
  DrainHeld(id);
}

// Ends the stream: a partial message is dropped, held data is discarded.
void Assembler::Impl::Close(uint32_t id, const char* why) {
  Stream& s = pool[id];
  if (DebugOn()) log::Debug("tcp stream closed", {{"stream", KeyText(s.key)}, {"reason", why}});
  s.framer.Reset();
  std::vector<Held>().swap(s.held);
  s.held_bytes = 0;
  if (s.holding) holders.Remove(pool, id);
  s.holding = false;
  total -= s.accounted;
  s.accounted = 0;
  by_age.Remove(pool, id);
  table.Erase(pool, s.key);
  s.live = false;
  free.push_back(id);
  --live;
  active_streams.fetch_sub(1, std::memory_order_relaxed);
}

// Delivers what the stream holds, skipping every gap, then ends it.
void Assembler::Impl::Finish(uint32_t id, const char* why) {
  while (pool[id].live && !pool[id].held.empty()) SkipGap(id);
  if (pool[id].live) Close(id, why);
}

void Assembler::Impl::Account(uint32_t id) {
  Stream& s = pool[id];
  const size_t now = s.held_bytes + s.held.size() * kHeldOverhead + s.framer.BufferedBytes();
  total = total - s.accounted + now;
  s.accounted = now;
  if (now > 0 && !s.holding) {
    holders.PushBack(pool, id);
    s.holding = true;
  } else if (now == 0 && s.holding) {
    holders.Remove(pool, id);
    s.holding = false;
  }
}

void Assembler::Impl::EnforceTotal() {
  if (total <= limits.max_buffered_total) return;
  if (MemuseOn()) LogMemuse("total bound");
  while (total > limits.max_buffered_total && holders.head != kNone) {
    const uint32_t id = holders.head;
    if (!pool[id].held.empty()) {
      ++stats.gaps_forced;
      SkipGap(id);
      if (pool[id].live) Account(id);
    } else {
      ++stats.streams_evicted;
      Close(id, "memory bound");
    }
  }
}

void Assembler::Impl::FlushOlderThan(int64_t cutoff) {
  for (uint32_t id = by_age.head; id != kNone;) {
    const uint32_t next = pool[id].next;
    Stream& s = pool[id];
    while (s.live && !s.held.empty() && s.held.front().seen < cutoff) SkipGap(id);
    if (s.live && s.held.empty() && s.last_seen < cutoff) {
      Close(id, "idle");
    } else if (s.live) {
      Account(id);
    }
    id = next;
  }
  // Skipped gaps hand held bytes to framers, whose buffers may grow past what they replaced.
  EnforceTotal();
  if (MemuseOn()) LogMemuse("flush");
}

void Assembler::Impl::FlushAll() {
  while (by_age.head != kNone) {
    Finish(by_age.head, "flush all");
  }
  if (MemuseOn()) LogMemuse("flush all");
}

void Assembler::Impl::LogMemuse(const char* when) const {
  uint64_t segments = 0;
  for (uint32_t id = holders.head; id != kNone; id = pool[id].hnext) {
    segments += pool[id].held.size();
  }
  log::Debug("tcp reassembly memory", {{"when", when},
                                       {"streams", static_cast<uint64_t>(live)},
                                       {"stream_records", static_cast<uint64_t>(pool.size())},
                                       {"table_slots", static_cast<uint64_t>(table.Capacity())},
                                       {"buffered_bytes", static_cast<uint64_t>(total)},
                                       {"held_segments", segments},
                                       {"gaps_forced", stats.gaps_forced},
                                       {"streams_evicted", stats.streams_evicted}});
}

Assembler::Assembler(MessageQueue& out, Limits limits)
    : impl_(std::make_unique<Impl>(out, limits)) {}

Assembler::~Assembler() = default;

void Assembler::Assemble(const packet::IPv4& ip, const packet::TCP& tcp, int64_t capture_ns) {
  impl_->Assemble(Endpoint::FromIPv4(ip.src), Endpoint::FromIPv4(ip.dst), tcp, capture_ns);
}

void Assembler::Assemble(const Endpoint& src, const Endpoint& dst, const packet::TCP& tcp,
                         int64_t capture_ns) {
  impl_->Assemble(src, dst, tcp, capture_ns);
}

void Assembler::FlushOlderThan(int64_t cutoff_ns) {
  impl_->FlushOlderThan(cutoff_ns);
}

void Assembler::FlushOlderThan(std::chrono::system_clock::time_point cutoff) {
  impl_->FlushOlderThan(
      std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count());
}

void Assembler::FlushAll() {
  impl_->FlushAll();
}

int64_t Assembler::StreamCount() const {
  return impl_->active_streams.load(std::memory_order_relaxed);
}

AssemblerStats Assembler::Stats() const {
  AssemblerStats st = impl_->stats;
  st.streams = static_cast<int64_t>(impl_->live);
  st.buffered_bytes = impl_->total;
  for (uint32_t id = impl_->holders.head; id != kNone; id = impl_->pool[id].hnext) {
    st.held_segments += impl_->pool[id].held.size();
  }
  return st;
}

std::unique_ptr<Assembler> NewAssembler(MessageQueue& out) {
  return std::make_unique<Assembler>(out);
}

}  // namespace tavrel::tcpstream
