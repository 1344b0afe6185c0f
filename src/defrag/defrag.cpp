#include "defrag/defrag.h"

#include <algorithm>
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

std::string num(size_t v) {
  return std::to_string(v);
}

}  // namespace

size_t Defragmenter::KeyHash::operator()(const Key& k) const noexcept {
  const uint64_t a = (uint64_t{k.src} << 32) | k.dst;
  const uint64_t b = (uint64_t{k.id} << 8) | k.protocol;
  return std::hash<uint64_t>{}(a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL));
}

Defragmenter::Defragmenter(std::chrono::nanoseconds maxAge, Limits limits)
    : maxAge_(maxAge.count() == 0 ? kDefaultMaxAge : maxAge), limits_(limits) {}

base::Result<std::optional<packet::IPv4>> Defragmenter::Process(const packet::Packet& p) {
  const auto& ip = p.ipv4();
  if (!ip) return std::nullopt;
  if (ip->dontFragment || !ip->isFragment()) return ip;
  return addFragment(*ip, p.metadata().timestampNs);
}

base::Result<std::optional<packet::IPv4>> Defragmenter::addFragment(const packet::IPv4& ip,
                                                                    int64_t nowNs) {
  const size_t dataLen = ip.payload.size();
  if (ip.moreFragments && dataLen < kMinFragmentSize) {
    return base::fail("defrag: fragment too small (handcrafted? " + num(dataLen) + " < " +
                      num(kMinFragmentSize) + ")");
  }
  if (ip.fragmentOffset > kMaxFragmentOffset) {
    return base::fail("defrag: fragment offset too big (handcrafted? " + num(ip.fragmentOffset) +
                      " > " + num(kMaxFragmentOffset) + ")");
  }
  const size_t offset = size_t{ip.fragmentOffset} * 8;
  // RFC 791 caps a datagram at 65535 bytes; a fragment reaching past that is forged.
  if (offset + ip.header.size() + dataLen > kMaxDatagram) {
    return base::fail("defrag: fragment will overrun (handcrafted? " +
                      num(offset + ip.header.size() + dataLen) + " > " + num(kMaxDatagram) + ")");
  }

  const auto it = findOrCreate(Key{ip.src, ip.dst, ip.id, ip.protocol});
  Train& t = *it;
  t.lastSeenNs = nowNs;
  if (t.fragments.contains(offset)) return std::nullopt;  // duplicate

  const size_t charge = dataLen + kFragmentOverhead;
  if (!makeRoom(it, charge)) {
    drop(it);
    return base::fail("defrag: fragment train exceeds the memory bound (" + num(limits_.maxBytes) +
                      " bytes), flushing it");
  }
  t.fragments.emplace(offset, std::vector<uint8_t>(ip.payload.begin(), ip.payload.end()));
  t.charged += charge;
  charged_ += charge;
  t.highestEnd = std::max(t.highestEnd, offset + dataLen);
  t.dataBytes += dataLen;
  if (!ip.moreFragments) t.lastArrived = true;

  if (t.lastArrived && t.dataBytes >= t.highestEnd) {
    auto d = build(t, ip);
    if (!d) return base::fail(std::move(d.error()));  // the train stays until it ages out
    drop(it);
    return std::optional<packet::IPv4>(*d);
  }
  if (t.fragments.size() >= kMaxFragmentsPerTrain) {
    drop(it);
    return base::fail("defrag: Fragment List hits its maximumsize(" + num(kMaxFragmentsPerTrain) +
                      "), without success. Flushing the list");
  }
  return std::nullopt;
}

Defragmenter::TrainList::iterator Defragmenter::findOrCreate(const Key& key) {
  if (const auto found = index_.find(key); found != index_.end()) {
    trains_.splice(trains_.end(), trains_, found->second);  // now the most recently touched
    return found->second;
  }
  if (trains_.size() >= limits_.maxTrains) {
    if (log::enabled(log::kDebug)) {
      log::debug("defrag train dropped",
                 {{"reason", "train limit"}, {"limit", static_cast<uint64_t>(limits_.maxTrains)}});
    }
    drop(trains_.begin());
  }
  const auto it = trains_.emplace(trains_.end());
  it->key = key;
  index_.emplace(key, it);
  it->charged = kTrainOverhead;
  charged_ += kTrainOverhead;
  return it;
}

bool Defragmenter::makeRoom(TrainList::iterator keep, size_t extra) {
  while (charged_ + extra > limits_.maxBytes && trains_.begin() != keep) {
    if (log::enabled(log::kDebug)) {
      log::debug("defrag train dropped",
                 {{"reason", "memory limit"}, {"limit", static_cast<uint64_t>(limits_.maxBytes)}});
    }
    drop(trains_.begin());
  }
  return charged_ + extra <= limits_.maxBytes;
}

base::Result<packet::IPv4> Defragmenter::build(const Train& t, const packet::IPv4& completing) {
  const size_t hlen = completing.header.size();
  rebuilt_.assign(completing.header.begin(), completing.header.end());
  size_t current = 0;
  for (const auto& [offset, data] : t.fragments) {
    if (offset > current) return base::fail("defrag: building - hole found");
    const size_t skip = current - offset;  // bytes already placed by earlier fragments
    if (skip > data.size()) return base::fail("defrag: building - invalid fragment");
    rebuilt_.insert(rebuilt_.end(), data.begin() + static_cast<ptrdiff_t>(skip), data.end());
    current += data.size() - skip;
  }
  const size_t total = std::min(rebuilt_.size(), kMaxDatagram);
  rebuilt_[2] = static_cast<uint8_t>(total >> 8);
  rebuilt_[3] = static_cast<uint8_t>(total);
  rebuilt_[6] = 0;  // flags and fragment offset
  rebuilt_[7] = 0;

  packet::IPv4 out = completing;
  out.header = packet::Bytes(rebuilt_.data(), hlen);
  out.payload = packet::Bytes(rebuilt_.data() + hlen, rebuilt_.size() - hlen);
  out.fragmentOffset = 0;
  out.moreFragments = false;
  out.dontFragment = false;
  return out;
}

void Defragmenter::drop(TrainList::iterator it) {
  charged_ -= it->charged;
  index_.erase(it->key);
  trains_.erase(it);
}

size_t Defragmenter::DiscardOlderThan(base::TimePoint cutoff) {
  const int64_t cutoffNs = base::toUnixNanos(cutoff);
  size_t n = 0;
  for (auto it = trains_.begin(); it != trains_.end();) {
    const auto next = std::next(it);
    if (it->lastSeenNs < cutoffNs) {
      drop(it);
      ++n;
    }
    it = next;
  }
  return n;
}

}  // namespace tavrel::defrag
