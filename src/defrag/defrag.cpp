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

std::string Num(size_t v) {
  return std::to_string(v);
}

}  // namespace

size_t Defragmenter::KeyHash::operator()(const Key& k) const noexcept {
  const uint64_t a = (uint64_t{k.src} << 32) | k.dst;
  const uint64_t b = (uint64_t{k.id} << 8) | k.protocol;
  return std::hash<uint64_t>{}(a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL));
}

Defragmenter::Defragmenter(std::chrono::nanoseconds max_age, Limits limits)
    : max_age_(max_age.count() == 0 ? kDefaultMaxAge : max_age), limits_(limits) {}

base::Result<std::optional<packet::IPv4>> Defragmenter::Process(const packet::Packet& p) {
  const auto& ip = p.IPv4Layer();
  if (!ip) return std::nullopt;
  if (ip->dont_fragment || !ip->IsFragment()) return ip;
  return AddFragment(*ip, p.Meta().timestamp_ns);
}

base::Result<std::optional<packet::IPv4>> Defragmenter::AddFragment(const packet::IPv4& ip,
                                                                    int64_t now_ns) {
  const size_t data_len = ip.payload.size();
  if (ip.more_fragments && data_len < kMinFragmentSize) {
    return base::Fail("defrag: fragment too small (handcrafted? " + Num(data_len) + " < " +
                      Num(kMinFragmentSize) + ")");
  }
  if (ip.fragment_offset > kMaxFragmentOffset) {
    return base::Fail("defrag: fragment offset too big (handcrafted? " + Num(ip.fragment_offset) +
                      " > " + Num(kMaxFragmentOffset) + ")");
  }
  const size_t offset = size_t{ip.fragment_offset} * 8;
  // RFC 791 caps a datagram at 65535 bytes; a fragment reaching past that is forged.
  if (offset + ip.header.size() + data_len > kMaxDatagram) {
    return base::Fail("defrag: fragment will overrun (handcrafted? " +
                      Num(offset + ip.header.size() + data_len) + " > " + Num(kMaxDatagram) + ")");
  }

  const auto it = FindOrCreate(Key{ip.src, ip.dst, ip.id, ip.protocol});
  Train& t = *it;
  t.last_seen_ns = now_ns;
  if (t.fragments.contains(offset)) return std::nullopt;  // duplicate

  const size_t charge = data_len + kFragmentOverhead;
  if (!MakeRoom(it, charge)) {
    Drop(it);
    return base::Fail("defrag: fragment train exceeds the memory bound (" + Num(limits_.max_bytes) +
                      " bytes), flushing it");
  }
  t.fragments.emplace(offset, std::vector<uint8_t>(ip.payload.begin(), ip.payload.end()));
  t.charged += charge;
  charged_ += charge;
  t.highest_end = std::max(t.highest_end, offset + data_len);
  t.data_bytes += data_len;
  if (!ip.more_fragments) t.last_arrived = true;

  if (t.last_arrived && t.data_bytes >= t.highest_end) {
    auto d = Build(t, ip);
    if (!d) return base::Fail(std::move(d.error()));  // the train stays until it ages out
    Drop(it);
    return std::optional<packet::IPv4>(*d);
  }
  if (t.fragments.size() >= kMaxFragmentsPerTrain) {
    Drop(it);
    return base::Fail("defrag: Fragment List hits its maximumsize(" + Num(kMaxFragmentsPerTrain) +
                      "), without success. Flushing the list");
  }
  return std::nullopt;
}

Defragmenter::TrainList::iterator Defragmenter::FindOrCreate(const Key& key) {
  if (const auto found = index_.find(key); found != index_.end()) {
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

base::Result<packet::IPv4> Defragmenter::Build(const Train& t, const packet::IPv4& completing) {
  const size_t hlen = completing.header.size();
  rebuilt_.assign(completing.header.begin(), completing.header.end());
  size_t current = 0;
  for (const auto& [offset, data] : t.fragments) {
    if (offset > current) return base::Fail("defrag: building - hole found");
    const size_t skip = current - offset;  // bytes already placed by earlier fragments
    if (skip > data.size()) return base::Fail("defrag: building - invalid fragment");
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
  out.fragment_offset = 0;
  out.more_fragments = false;
  out.dont_fragment = false;
  return out;
}

void Defragmenter::Drop(TrainList::iterator it) {
  charged_ -= it->charged;
  index_.erase(it->key);
  trains_.erase(it);
}

size_t Defragmenter::DiscardOlderThan(base::TimePoint cutoff) {
  const int64_t cutoff_ns = base::ToUnixNanos(cutoff);
  size_t n = 0;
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
