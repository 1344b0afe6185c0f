/*
 * Collects IP fragments into trains, one per key, until a train holds a whole datagram, then
 * rebuilds it into one reused buffer. Process and ProcessIPv6 bring their packet into the same
 * Fragment form; AddFragment checks it, finds the train, makes room and stores the bytes; on
 * completion Build or BuildIPv6 joins them and the train is dropped. trains_ is ordered by last
 * touch and index_ points into it. charged_ must equal the sum of the trains' own charges, so
 * trains are removed through Drop.
 */
#include "defrag/defrag.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/log.h"

namespace tavrel::defrag {
namespace {

namespace log = base::log;

// What one held fragment and one train cost beyond their data (map node, vector, list node,
// index entry, allocator headers), charged so that floods of tiny fragments stay bounded too.
constexpr size_t kFragmentOverhead = 96;
constexpr size_t kTrainOverhead = 256;
constexpr size_t kMaxDatagram = 65535;
constexpr size_t kIPv6FixedHeader = 40;

std::string Num(size_t v) {
  return std::to_string(v);
}

base::IPv6Bytes MappedKey(uint32_t ip) {
  return {0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0xff,
          0xff,
          static_cast<uint8_t>(ip >> 24),
          static_cast<uint8_t>(ip >> 16),
          static_cast<uint8_t>(ip >> 8),
          static_cast<uint8_t>(ip)};
}

}  // namespace

size_t Defragmenter::KeyHash::operator()(const Key& k) const noexcept {
  uint64_t w[4];
  std::memcpy(w, k.src.data(), 16);
  std::memcpy(w + 2, k.dst.data(), 16);
  const uint64_t b = (uint64_t{k.id} << 16) | (uint64_t{k.protocol} << 8) | (k.v6 ? 1 : 0);
  uint64_t h = b + 0x632BE59BD9B4E019ULL;
  for (const uint64_t x : w) h = (h ^ x) * 0x9E3779B97F4A7C15ULL;
  return std::hash<uint64_t>{}(h);
}

Defragmenter::Defragmenter(std::chrono::nanoseconds max_age, Limits limits)
    : max_age_(max_age.count() == 0 ? kDefaultMaxAge : max_age), limits_(limits) {}

base::Result<std::optional<packet::IPv4>> Defragmenter::Process(const packet::Packet& p) {
  const auto& ip = p.IPv4Layer();
  if (!ip) return std::nullopt;
  // A datagram with the don't-fragment flag set is passed through as it is, even when IsFragment()
  // is true.
  if (ip->dont_fragment || !ip->IsFragment()) return ip;
  const Fragment f{.key = {.src = MappedKey(ip->src),
                           .dst = MappedKey(ip->dst),
                           .id = ip->id,
                           .protocol = ip->protocol,
                           .v6 = false},
                   .data = ip->payload,
                   .offset = ip->fragment_offset,
                   .more = ip->more_fragments,
                   .header_len = ip->header.size(),
                   .next = 0};
  auto done = AddFragment(f, p.Meta().timestamp_ns);
  if (!done) return base::Fail(std::move(done.error()));
  if (*done == trains_.end()) return std::nullopt;
  auto d = Build(**done, *ip);
  if (!d) return base::Fail(std::move(d.error()));  // the train stays until it ages out
  // Dropping the train leaves the result intact, because its views point into rebuilt_ and not
  // into the train.
  Drop(*done);
  return std::optional<packet::IPv4>(*d);
}

base::Result<std::optional<packet::IPv6>> Defragmenter::ProcessIPv6(const packet::Packet& p) {
  const auto& ip = p.IPv6Layer();
  if (!ip) return std::nullopt;
  if (!ip->IsFragment()) return ip;
  const Fragment f{.key = {.src = ip->src, .dst = ip->dst, .id = ip->id, .protocol = 0, .v6 = true},
                   .data = ip->payload,
                   .offset = ip->fragment_offset,
                   .more = ip->more_fragments,
                   .header_len = ip->header.size(),
                   .next = ip->protocol};
  auto done = AddFragment(f, p.Meta().timestamp_ns);
  if (!done) return base::Fail(std::move(done.error()));
  if (*done == trains_.end()) return std::nullopt;
  auto d = BuildIPv6(**done, *ip);
  if (!d) return base::Fail(std::move(d.error()));  // the train stays until it ages out
  Drop(*done);
  return std::optional<packet::IPv6>(*d);
}

base::Result<Defragmenter::TrainList::iterator> Defragmenter::AddFragment(const Fragment& f,
                                                                          int64_t now_ns) {
  const size_t data_len = f.data.size();
  // The checks come before FindOrCreate, so a refused fragment neither creates a train nor renews
  // the age of an existing one.
  if (f.more && data_len < kMinFragmentSize) {
    return base::Fail("defrag: fragment too small (handcrafted? " + Num(data_len) + " < " +
                      Num(kMinFragmentSize) + ")");
  }
  if (f.offset > kMaxFragmentOffset) {
    return base::Fail("defrag: fragment offset too big (handcrafted? " + Num(f.offset) + " > " +
                      Num(kMaxFragmentOffset) + ")");
  }
  const size_t offset = size_t{f.offset} * 8;
  // A datagram is capped at 65535 bytes (IPv6: its payload, after the fixed header); a
  // fragment reaching past that is forged.
  const size_t reach = offset + f.header_len + data_len - (f.key.v6 ? kIPv6FixedHeader : 0);
  // An IPv4 fragment at offset 8183 starts at byte 65464; with a 20-byte header it may carry 51
  // bytes, reaching exactly 65535, while 52 are refused.
  if (reach > kMaxDatagram) {
    return base::Fail("defrag: fragment will overrun (handcrafted? " + Num(reach) + " > " +
                      Num(kMaxDatagram) + ")");
  }

  const auto it = FindOrCreate(f.key);
  Train& t = *it;
  t.last_seen_ns = now_ns;
  // The first copy at an offset wins, whatever the length of the later one, but the repeat has
  // already renewed the train's age and its place in the list.
  if (t.fragments.contains(offset)) return trains_.end();  // duplicate

  const size_t charge = data_len + kFragmentOverhead;
  // FindOrCreate has just put this train at the back, so the others are dropped before it. If it
  // does not fit even alone, it goes too, with the fragments it held.
  if (!MakeRoom(it, charge)) {
    Drop(it);
    return base::Fail("defrag: fragment train exceeds the memory bound (" + Num(limits_.max_bytes) +
                      " bytes), flushing it");
  }
  t.fragments.emplace(offset, std::vector<uint8_t>(f.data.begin(), f.data.end()));
  t.charged += charge;
  charged_ += charge;
  t.highest_end = std::max(t.highest_end, offset + data_len);
  t.data_bytes += data_len;
  if (!f.more) t.last_arrived = true;
  if (offset == 0) t.first_next = f.next;

  // Fragments of 1480 bytes at 0 and 520 at 1480 give 2000 data bytes and an end of 2000, so the
  // train is complete in whichever order they came. Overlapping bytes are counted twice, so the
  // sum can be reached with a gap left: 24 bytes at 0, 24 at 8 and a last 8 at 40 sum to 56
  // against an end of 48. Concatenate then reports the hole at 32.
  if (t.last_arrived && t.data_bytes >= t.highest_end) return it;
  if (t.fragments.size() >= kMaxFragmentsPerTrain) {
    Drop(it);
    return base::Fail("defrag: Fragment List hits its maximumsize(" + Num(kMaxFragmentsPerTrain) +
                      "), without success. Flushing the list");
  }
  return trains_.end();
}

Defragmenter::TrainList::iterator Defragmenter::FindOrCreate(const Key& key) {
  if (const auto found = index_.find(key); found != index_.end()) {
    // Splicing moves the node without invalidating iterators, so the index entry stays right.
    trains_.splice(trains_.end(), trains_, found->second);  // now the most recently touched
    return found->second;
  }
  if (trains_.size() >= limits_.max_trains) {
    if (log::Enabled(log::kDebug)) {
      log::Debug("defrag train dropped",
                 {{"reason", "train limit"}, {"limit", static_cast<uint64_t>(limits_.max_trains)}});
    }
    Drop(trains_.begin());
  }
  const auto it = trains_.emplace(trains_.end());
  it->key = key;
  index_.emplace(key, it);
  it->charged = kTrainOverhead;
  charged_ += kTrainOverhead;
  return it;
}

bool Defragmenter::MakeRoom(TrainList::iterator keep, size_t extra) {
  while (charged_ + extra > limits_.max_bytes && trains_.begin() != keep) {
    if (log::Enabled(log::kDebug)) {
      log::Debug("defrag train dropped",
                 {{"reason", "memory limit"}, {"limit", static_cast<uint64_t>(limits_.max_bytes)}});
    }
    Drop(trains_.begin());
  }
  return charged_ + extra <= limits_.max_bytes;
}

base::Status Defragmenter::Concatenate(const Train& t, size_t prefix) {
  rebuilt_.resize(prefix);
  size_t current = 0;
  for (const auto& [offset, data] : t.fragments) {
    if (offset > current) return base::Fail("defrag: building - hole found");
    // current is where the next new byte belongs, and bytes from lower offsets win over later
    // ones. With 24 bytes at 0 and 24 at 8, skip is 16, 8 bytes are added and current becomes 32.
    const size_t skip = current - offset;  // bytes already placed by earlier fragments
    if (skip > data.size()) return base::Fail("defrag: building - invalid fragment");
    rebuilt_.insert(rebuilt_.end(), data.begin() + static_cast<ptrdiff_t>(skip), data.end());
    current += data.size() - skip;
  }
  return {};
}

base::Result<packet::IPv4> Defragmenter::Build(const Train& t, const packet::IPv4& completing) {
  const size_t hlen = completing.header.size();
  rebuilt_.assign(completing.header.begin(), completing.header.end());
  if (auto st = Concatenate(t, hlen); !st) return base::Fail(std::move(st.error()));
  // The reach check used each fragment's own header length, so a longer header on the completing
  // one can push the size past what the 16-bit field holds. A total of 2000 is written as 0x07,
  // 0xD0.
  const size_t total = std::min(rebuilt_.size(), kMaxDatagram);
  rebuilt_[2] = static_cast<uint8_t>(total >> 8);
  rebuilt_[3] = static_cast<uint8_t>(total);
  rebuilt_[6] = 0;  // flags and fragment offset
  rebuilt_[7] = 0;

  packet::IPv4 out = completing;
  // The views are taken after the last growth of rebuilt_, since growing can move its storage.
  out.header = packet::Bytes(rebuilt_.data(), hlen);
  out.payload = packet::Bytes(rebuilt_.data() + hlen, rebuilt_.size() - hlen);
  out.fragment_offset = 0;
  out.more_fragments = false;
  out.dont_fragment = false;
  return out;
}

base::Result<packet::IPv6> Defragmenter::BuildIPv6(const Train& t, const packet::IPv6& completing) {
  rebuilt_.assign(completing.header.begin(), completing.header.begin() + kIPv6FixedHeader);
  if (auto st = Concatenate(t, kIPv6FixedHeader); !st) return base::Fail(std::move(st.error()));
  const size_t payload = std::min(rebuilt_.size() - kIPv6FixedHeader, kMaxDatagram);
  rebuilt_.resize(kIPv6FixedHeader + payload);
  rebuilt_[4] = static_cast<uint8_t>(payload >> 8);
  rebuilt_[5] = static_cast<uint8_t>(payload);
  // The fixed header named the fragment header or an extension header before it. With those gone
  // it must name what the fragment at offset 0 announced, whichever fragment completed the train.
  rebuilt_[6] = t.first_next;
  auto out = packet::DecodeIPv6(rebuilt_);
  // A fragment header inside the fragmentable part, or extension headers that do not fit.
  if (!out || out->IsFragment()) return base::Fail("defrag: building - invalid fragment");
  return *out;
}

void Defragmenter::Drop(TrainList::iterator it) {
  charged_ -= it->charged;
  // The key lives in the list node, so the index entry must go before the node does.
  index_.erase(it->key);
  trains_.erase(it);
}

size_t Defragmenter::DiscardOlderThan(base::TimePoint cutoff) {
  const int64_t cutoff_ns = base::ToUnixNanos(cutoff);
  size_t n = 0;
  // The list is ordered by touch and not by capture time, which can run backwards, so the scan
  // covers the whole list instead of stopping at the first young train. next is taken first
  // because Drop destroys the node.
  for (auto it = trains_.begin(); it != trains_.end();) {
    const auto next = std::next(it);
    if (it->last_seen_ns < cutoff_ns) {
      Drop(it);
      ++n;
    }
    it = next;
  }
  return n;
}

}  // namespace tavrel::defrag
