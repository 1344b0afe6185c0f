#include "tcpstream/assembler.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <random>
#include <string>

#include "base/log.h"

namespace tavrel::tcpstream {
namespace {

namespace log = base::log;

std::atomic<bool> gDebugLog{false};
std::atomic<bool> gMemuseLog{false};

bool debugOn() {
  return gDebugLog.load(std::memory_order_relaxed) && log::enabled(log::kDebug);
}
bool memuseOn() {
  return gMemuseLog.load(std::memory_order_relaxed) && log::enabled(log::kDebug);
}

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Bookkeeping a held segment costs beyond its payload (record and allocation), so that a flood
// of tiny segments is charged for what it really takes.
constexpr size_t kHeldOverhead = 64;

// Signed distance from b to a in sequence space (RFC 1982 serial arithmetic).
int32_t seqDiff(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b);
}

struct Key {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

std::string endpointText(uint32_t ip, uint16_t port) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
         std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff) + ":" +
         std::to_string(port);
}

std::string keyText(const Key& k) {
  return endpointText(k.src, k.srcPort) + "->" + endpointText(k.dst, k.dstPort);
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
  bool started = false;  // nextSeq is valid
  bool synSeen = false;  // started from a captured SYN with sequence number isn
  uint32_t isn = 0;
  uint32_t nextSeq = 0;
  uint32_t anchor = 0;  // orders held segments while not started
  int64_t lastSeen = 0;
  // Intrusive lists ordered by last segment: all streams, and those that hold bytes.
  uint32_t prev = kNone, next = kNone;
  uint32_t hprev = kNone, hnext = kNone;
  bool holding = false;
  size_t heldBytes = 0;
  size_t accounted = 0;    // this stream's share of Impl::total
  std::vector<Held> held;  // ordered by sequence number
  Framer framer;
};

// An intrusive doubly linked list over stream records; Prev and Next select the link fields.
template <uint32_t Stream::*Prev, uint32_t Stream::*Next>
struct StreamList {
  uint32_t head = kNone, tail = kNone;

  void pushBack(std::deque<Stream>& pool, uint32_t id) {
    pool[id].*Prev = tail;
    pool[id].*Next = kNone;
    if (tail != kNone)
      pool[tail].*Next = id;
    else
      head = id;
    tail = id;
  }
  void remove(std::deque<Stream>& pool, uint32_t id) {
    const uint32_t p = pool[id].*Prev, n = pool[id].*Next;
    if (p != kNone)
      pool[p].*Next = n;
    else
      head = n;
    if (n != kNone)
      pool[n].*Prev = p;
    else
      tail = p;
    pool[id].*Prev = pool[id].*Next = kNone;
  }
  void moveToBack(std::deque<Stream>& pool, uint32_t id) {
    if (tail == id) return;
    remove(pool, id);
    pushBack(pool, id);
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

  uint32_t find(const std::deque<Stream>& pool, const Key& k) const {
    for (size_t i = hash(k) & mask(); slots_[i] != kNone; i = (i + 1) & mask()) {
      if (pool[slots_[i]].key == k) return slots_[i];
    }
    return kNone;
  }

  void insert(const std::deque<Stream>& pool, uint32_t id) {
    if ((count_ + 1) * 2 > slots_.size()) grow(pool);
    place(pool[id].key, id);
    ++count_;
  }

  void erase(const std::deque<Stream>& pool, const Key& k) {
    size_t i = hash(k) & mask();
    while (pool[slots_[i]].key != k) i = (i + 1) & mask();
    slots_[i] = kNone;
    --count_;
    // Shift later members of the chain back so no lookup stops early at the hole.
    for (size_t j = (i + 1) & mask(); slots_[j] != kNone; j = (j + 1) & mask()) {
      const size_t home = hash(pool[slots_[j]].key) & mask();
      if (((j - home) & mask()) >= ((j - i) & mask())) {
        slots_[i] = slots_[j];
        slots_[j] = kNone;
        i = j;
      }
    }
  }

  size_t capacity() const { return slots_.size(); }

 private:
  size_t mask() const { return slots_.size() - 1; }

  size_t hash(const Key& k) const {
    uint64_t a = (uint64_t{k.src} << 32 | k.dst) ^ seed_;
    uint64_t b = (uint64_t{k.srcPort} << 16 | k.dstPort) ^ (seed_ >> 17);
    a *= 0x9E3779B97F4A7C15ULL;
    a ^= a >> 29;
    a += b * 0xC2B2AE3D27D4EB4FULL;
    a ^= a >> 32;
    a *= 0x94D049BB133111EBULL;
    a ^= a >> 31;
    return static_cast<size_t>(a);
  }

  void place(const Key& k, uint32_t id) {
    size_t i = hash(k) & mask();
    while (slots_[i] != kNone) i = (i + 1) & mask();
    slots_[i] = id;
  }

  void grow(const std::deque<Stream>& pool) {
    std::vector<uint32_t> old(slots_.size() * 2, kNone);
    old.swap(slots_);
    for (uint32_t id : old) {
      if (id != kNone) place(pool[id].key, id);
    }
  }

  uint64_t seed_;
  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

}  // namespace

void setDebugLog(bool on) {
  gDebugLog.store(on, std::memory_order_relaxed);
}
void setMemuseLog(bool on) {
  gMemuseLog.store(on, std::memory_order_relaxed);
}

struct Assembler::Impl final : MessageSink {
  Impl(MessageQueue& q, Limits l)
      : out(q), limits(l), table(l.initialStreams, std::random_device{}()) {
    for (size_t i = 0; i < l.initialStreams; ++i) {
      pool.emplace_back(limits.framer);
      free.push_back(static_cast<uint32_t>(i));
    }
    std::reverse(free.begin(), free.end());
  }

  // MessageSink: the framers deliver here, on the calling thread.
  void deliver(std::vector<uint8_t>&& m) override {
    ++stats.messagesFramed;
    if (!out.send(std::move(m))) ++stats.messagesUndelivered;
  }
  void dropped(DropReason why) override {
    ++stats.messagesDropped;
    if (debugOn()) {
      log::debug("tcp stream message dropped",
                 {{"reason", why == DropReason::kLineTooLong      ? "header line too long"
                             : why == DropReason::kHeaderTooLarge ? "header block too large"
                                                                  : "body too large"}});
    }
  }

  void assemble(const packet::IPv4& ip, const packet::TCP& tcp, int64_t ts);
  uint32_t create(const Key& k);
  void accept(uint32_t id, uint32_t seq, packet::Bytes data, bool end);
  void hold(uint32_t id, uint32_t seq, packet::Bytes data, bool end, int64_t ts);
  void drainHeld(uint32_t id);
  void skipGap(uint32_t id);
  void close(uint32_t id, const char* why);
  void finish(uint32_t id, const char* why);
  void account(uint32_t id);
  void enforceTotal();
  void flushOlderThan(int64_t cutoff);
  void flushAll();
  void logMemuse(const char* when) const;

  MessageQueue& out;
  const Limits limits;
  std::deque<Stream> pool;     // stream records; never shrinks, addresses stay put
  std::vector<uint32_t> free;  // unused records
  StreamTable table;
  StreamList<&Stream::prev, &Stream::next> byAge;      // every live stream
  StreamList<&Stream::hprev, &Stream::hnext> holders;  // live streams that buffer bytes
  size_t live = 0;
  size_t total = 0;  // sum of Stream::accounted
  AssemblerStats stats;
  std::atomic<int64_t> activeStreams{0};
};

void Assembler::Impl::assemble(const packet::IPv4& ip, const packet::TCP& tcp, int64_t ts) {
  const bool syn = tcp.has(packet::TCP::kSYN);
  const bool end = tcp.has(packet::TCP::kFIN) || tcp.has(packet::TCP::kRST);
  const packet::Bytes payload = tcp.payload;
  if (!syn && !end && payload.empty()) return;
  const Key k{ip.src, ip.dst, tcp.srcPort, tcp.dstPort};
  uint32_t id = table.find(pool, k);
  if (id == kNone) {
    if (!syn && payload.empty()) return;
    id = create(k);
  } else if (syn && pool[id].synSeen && tcp.seq != pool[id].isn) {
    finish(id, "new connection");
    id = create(k);
  }
  Stream& s = pool[id];
  s.lastSeen = ts;
  byAge.moveToBack(pool, id);
  if (s.holding) holders.moveToBack(pool, id);
  if (debugOn()) {
    log::debug("tcp segment", {{"stream", keyText(k)},
                               {"seq", static_cast<int64_t>(tcp.seq)},
                               {"len", static_cast<int64_t>(payload.size())},
                               {"flags", static_cast<int64_t>(tcp.flags)}});
  }
  // The payload of a SYN begins one past its sequence number.
  const uint32_t dataSeq = syn ? tcp.seq + 1 : tcp.seq;
  if (!s.started && syn) {
    s.started = true;
    s.synSeen = true;
    s.isn = tcp.seq;
    s.nextSeq = dataSeq;
  }
  if (s.started && seqDiff(dataSeq, s.nextSeq) <= 0) {
    accept(id, dataSeq, payload, end);
  } else {
    hold(id, dataSeq, payload, end, ts);
  }
  if (pool[id].live) account(id);
  enforceTotal();
}

uint32_t Assembler::Impl::create(const Key& k) {
  if (live >= limits.maxStreams && byAge.head != kNone) {
    ++stats.streamsEvicted;
    finish(byAge.head, "too many streams");
    if (memuseOn()) logMemuse("stream bound");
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
  s.started = s.synSeen = s.holding = false;
  s.heldBytes = s.accounted = 0;
  table.insert(pool, id);
  byAge.pushBack(pool, id);
  ++live;
  activeStreams.fetch_add(1, std::memory_order_relaxed);
  if (debugOn()) log::debug("tcp stream created", {{"stream", keyText(k)}});
  return id;
}

// Delivers the part of an in-order segment (seq at or before nextSeq) that is new.
void Assembler::Impl::accept(uint32_t id, uint32_t seq, packet::Bytes data, bool end) {
  Stream& s = pool[id];
  const auto already = static_cast<size_t>(-static_cast<int64_t>(seqDiff(seq, s.nextSeq)));
  if (already < data.size()) {
    s.nextSeq = seq + static_cast<uint32_t>(data.size());
    s.framer.feed(data.subspan(already), *this);
  }
  if (end) {
    close(id, "fin or rst");
    return;
  }
  drainHeld(id);
}

void Assembler::Impl::hold(uint32_t id, uint32_t seq, packet::Bytes data, bool end, int64_t ts) {
  Stream& s = pool[id];
  if (!s.started && s.held.empty()) s.anchor = seq;
  const uint32_t ref = s.started ? s.nextSeq : s.anchor;
  const int32_t key = seqDiff(seq, ref);
  auto it = s.held.end();
  while (it != s.held.begin() && seqDiff(std::prev(it)->seq, ref) > key) --it;
  if (it != s.held.begin() && std::prev(it)->seq == seq) {
    // A retransmission of held data: keep the longer copy and the earlier arrival.
    Held& h = *std::prev(it);
    h.end = h.end || end;
    if (data.size() > h.bytes.size()) {
      s.heldBytes += data.size() - h.bytes.size();
      h.bytes.assign(data.begin(), data.end());
    }
  } else {
    s.held.insert(it, Held{seq, end, ts, std::vector<uint8_t>(data.begin(), data.end())});
    s.heldBytes += data.size();
  }
  if (debugOn()) {
    log::debug("tcp stream holding segment",
               {{"stream", keyText(s.key)},
                {"seq", static_cast<int64_t>(seq)},
                {"started", s.started},
                {"held_segments", static_cast<int64_t>(s.held.size())}});
  }
  while (pool[id].live && (pool[id].heldBytes > limits.maxHeldPerStream ||
                           pool[id].held.size() > limits.maxSegmentsPerStream)) {
    ++stats.gapsForced;
    skipGap(id);
    if (memuseOn()) logMemuse("stream hold bound");
  }
}

// Delivers held segments that are now in order.
void Assembler::Impl::drainHeld(uint32_t id) {
  Stream& s = pool[id];
  while (!s.held.empty() && seqDiff(s.held.front().seq, s.nextSeq) <= 0) {
    Held h = std::move(s.held.front());
    s.held.erase(s.held.begin());
    s.heldBytes -= h.bytes.size();
    const auto already = static_cast<size_t>(-static_cast<int64_t>(seqDiff(h.seq, s.nextSeq)));
    if (already < h.bytes.size()) {
      s.nextSeq = h.seq + static_cast<uint32_t>(h.bytes.size());
      s.framer.feed(std::span<const uint8_t>(h.bytes).subspan(already), *this);
    }
    if (h.end) {
      close(id, "fin or rst");
      return;
    }
  }
}

// Gives up on the data before the first held segment: the stream goes on from there.
void Assembler::Impl::skipGap(uint32_t id) {
  Stream& s = pool[id];
  const uint32_t first = s.held.front().seq;
  if (!s.started || seqDiff(first, s.nextSeq) > 0) {
    if (debugOn()) {
      log::debug("tcp stream skipping gap", {{"stream", keyText(s.key)},
                                             {"started", s.started},
                                             {"from", static_cast<int64_t>(s.nextSeq)},
                                             {"to", static_cast<int64_t>(first)}});
    }
    s.started = true;
    s.nextSeq = first;
  }
  drainHeld(id);
}

// Ends the stream: a partial message is dropped, held data is discarded.
void Assembler::Impl::close(uint32_t id, const char* why) {
  Stream& s = pool[id];
  if (debugOn()) log::debug("tcp stream closed", {{"stream", keyText(s.key)}, {"reason", why}});
  s.framer.reset();
  std::vector<Held>().swap(s.held);
  s.heldBytes = 0;
  if (s.holding) holders.remove(pool, id);
  s.holding = false;
  total -= s.accounted;
  s.accounted = 0;
  byAge.remove(pool, id);
  table.erase(pool, s.key);
  s.live = false;
  free.push_back(id);
  --live;
  activeStreams.fetch_sub(1, std::memory_order_relaxed);
}

// Delivers what the stream holds, skipping every gap, then ends it.
void Assembler::Impl::finish(uint32_t id, const char* why) {
  while (pool[id].live && !pool[id].held.empty()) skipGap(id);
  if (pool[id].live) close(id, why);
}

void Assembler::Impl::account(uint32_t id) {
  Stream& s = pool[id];
  const size_t now = s.heldBytes + s.held.size() * kHeldOverhead + s.framer.bufferedBytes();
  total = total - s.accounted + now;
  s.accounted = now;
  if (now > 0 && !s.holding) {
    holders.pushBack(pool, id);
    s.holding = true;
  } else if (now == 0 && s.holding) {
    holders.remove(pool, id);
    s.holding = false;
  }
}

void Assembler::Impl::enforceTotal() {
  if (total <= limits.maxBufferedTotal) return;
  if (memuseOn()) logMemuse("total bound");
  while (total > limits.maxBufferedTotal && holders.head != kNone) {
    const uint32_t id = holders.head;
    if (!pool[id].held.empty()) {
      ++stats.gapsForced;
      skipGap(id);
      if (pool[id].live) account(id);
    } else {
      ++stats.streamsEvicted;
      close(id, "memory bound");
    }
  }
}

void Assembler::Impl::flushOlderThan(int64_t cutoff) {
  for (uint32_t id = byAge.head; id != kNone;) {
    const uint32_t next = pool[id].next;
    Stream& s = pool[id];
    while (s.live && !s.held.empty() && s.held.front().seen < cutoff) skipGap(id);
    if (s.live && s.held.empty() && s.lastSeen < cutoff) {
      close(id, "idle");
    } else if (s.live) {
      account(id);
    }
    id = next;
  }
  // Skipped gaps hand held bytes to framers, whose buffers may grow past what they replaced.
  enforceTotal();
  if (memuseOn()) logMemuse("flush");
}

void Assembler::Impl::flushAll() {
  while (byAge.head != kNone) {
    finish(byAge.head, "flush all");
  }
  if (memuseOn()) logMemuse("flush all");
}

void Assembler::Impl::logMemuse(const char* when) const {
  uint64_t segments = 0;
  for (uint32_t id = holders.head; id != kNone; id = pool[id].hnext) {
    segments += pool[id].held.size();
  }
  log::debug("tcp reassembly memory", {{"when", when},
                                       {"streams", static_cast<uint64_t>(live)},
                                       {"stream_records", static_cast<uint64_t>(pool.size())},
                                       {"table_slots", static_cast<uint64_t>(table.capacity())},
                                       {"buffered_bytes", static_cast<uint64_t>(total)},
                                       {"held_segments", segments},
                                       {"gaps_forced", stats.gapsForced},
                                       {"streams_evicted", stats.streamsEvicted}});
}

Assembler::Assembler(MessageQueue& out, Limits limits)
    : impl_(std::make_unique<Impl>(out, limits)) {}

Assembler::~Assembler() = default;

void Assembler::Assemble(const packet::IPv4& ip, const packet::TCP& tcp, int64_t captureNs) {
  impl_->assemble(ip, tcp, captureNs);
}

void Assembler::FlushOlderThan(int64_t cutoffNs) {
  impl_->flushOlderThan(cutoffNs);
}

void Assembler::FlushOlderThan(std::chrono::system_clock::time_point cutoff) {
  impl_->flushOlderThan(
      std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count());
}

void Assembler::FlushAll() {
  impl_->flushAll();
}

int64_t Assembler::StreamCount() const {
  return impl_->activeStreams.load(std::memory_order_relaxed);
}

AssemblerStats Assembler::Stats() const {
  AssemblerStats st = impl_->stats;
  st.streams = static_cast<int64_t>(impl_->live);
  st.bufferedBytes = impl_->total;
  for (uint32_t id = impl_->holders.head; id != kNone; id = impl_->pool[id].hnext) {
    st.heldSegments += impl_->pool[id].held.size();
  }
  return st;
}

std::unique_ptr<Assembler> NewAssembler(MessageQueue& out) {
  return std::make_unique<Assembler>(out);
}

}  // namespace tavrel::tcpstream
