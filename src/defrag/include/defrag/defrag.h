// defrag: IPv4 (RFC 791) and IPv6 (RFC 8200) fragment reassembly for the packet loop.
//
// Process() gives back whole IPv4 datagrams and ProcessIPv6() whole IPv6 ones: an unfragmented
// one at once (a view of the packet's own layer, no copy), fragments once their train
// completes (rebuilt into a buffer this object owns). IPv4 trains are keyed by (source,
// destination, identification, protocol), IPv6 trains by (source, destination,
// identification); both kinds share one table, so the bounds below and the age hold for them
// together, and every check and error text is the same for both. Trains are dropped when they
// complete, overflow, age out through DiscardOlderThan(), or when the bounds are reached (the
// least recently touched train goes first).
//
// Memory is bounded: at most Limits::max_trains incomplete trains and Limits::max_bytes held,
// where every fragment is charged its data plus a fixed bookkeeping overhead, so floods of
// first fragments or of tiny fragments cannot grow it further.
//
// Not safe for concurrent use: one thread (the packet loop) calls every member. The pipeline
// runs its maintenance discard on that same thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/ip_text.h"
#include "packet/packet.h"

namespace tavrel::defrag {

inline constexpr std::chrono::nanoseconds kDefaultMaxAge = std::chrono::seconds(30);
// A train holding this many fragments without completing is flushed with an error.
inline constexpr size_t kMaxFragmentsPerTrain = 8192;
// Highest fragment offset accepted, in 8-byte units.
inline constexpr uint16_t kMaxFragmentOffset = 8183;
// Smallest data length of a fragment that is not the last one.
inline constexpr size_t kMinFragmentSize = 8;

struct Limits {
  size_t max_trains = 4096;
  size_t max_bytes = size_t{64} << 20;
};

class Defragmenter {
 public:
  // A maxAge of 0 means kDefaultMaxAge.
  explicit Defragmenter(std::chrono::nanoseconds max_age, Limits limits = {});
  Defragmenter(const Defragmenter&) = delete;
  Defragmenter& operator=(const Defragmenter&) = delete;

  // The effective maximum age of an incomplete train.
  std::chrono::nanoseconds MaxAge() const { return max_age_; }

  // A whole IPv4 datagram, or nothing when the packet is not IPv4 or is a fragment that
  // completes nothing yet, or an error when the fragment is refused (texts begin "defrag: ").
  // A rebuilt datagram keeps the header of the fragment that completed it with flags and
  // offset cleared and the total length set; its views stay valid until the next call of any
  // member. An unfragmented datagram is a view into p.
  base::Result<std::optional<packet::IPv4>> Process(const packet::Packet& p);

  // The same for IPv6: a whole IPv6 datagram, or nothing when the packet has no IPv6 layer or
  // is a fragment that completes nothing yet. A rebuilt datagram is the fixed header of the
  // fragment that completed it followed by the fragmentable part (the unfragmentable extension
  // headers and the fragment header are gone), decoded again so that extension headers inside
  // the fragmentable part are walked; its views stay valid until the next call of any member.
  base::Result<std::optional<packet::IPv6>> ProcessIPv6(const packet::Packet& p);

  // Drops every incomplete train whose latest fragment was captured before cutoff; returns how
  // many were dropped.
  size_t DiscardOlderThan(base::TimePoint cutoff);

  size_t TrainCount() const { return trains_.size(); }
  // Bytes charged against Limits::max_bytes.
  size_t ChargedBytes() const { return charged_; }

 private:
  // IPv4 addresses are held IPv4-mapped; v6 keeps the families apart all the same.
  struct Key {
    base::IPv6Bytes src{};
    base::IPv6Bytes dst{};
    uint32_t id = 0;
    uint8_t protocol = 0;  // IPv4 only
    bool v6 = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // What the train table needs of one fragment of either family.
  struct Fragment {
    Key key;
    packet::Bytes data;
    uint16_t offset = 0;  // in 8-byte units
    bool more = false;
    size_t header_len = 0;  // what precedes the data in the datagram
    uint8_t next = 0;       // IPv6: the first header of the fragmentable part
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Train {
    Key key;
    std::map<size_t, std::vector<uint8_t>> fragments{};  // byte offset -> data
    size_t highest_end = 0;
    size_t data_bytes = 0;
    size_t charged = 0;
    bool last_arrived = false;
    int64_t last_seen_ns = 0;
    uint8_t first_next = 0;  // IPv6: `next` of the fragment at offset 0
  };
  using TrainList = std::list<Train>;

  // Adds f to its train; the train when f completed it (the caller builds and drops it), end()
  // when it did not.
  base::Result<TrainList::iterator> AddFragment(const Fragment& f, int64_t now_ns);
  TrainList::iterator FindOrCreate(const Key& key);
  // The fragments' data in offset order into rebuilt_ after its first `prefix` bytes.
  base::Status Concatenate(const Train& t, size_t prefix);
  // Frees room for `extra` more charged bytes by dropping other trains, oldest first; false
  // when even then it would not fit.
  bool MakeRoom(TrainList::iterator keep, size_t extra);
  base::Result<packet::IPv4> Build(const Train& t, const packet::IPv4& completing);
  base::Result<packet::IPv6> BuildIPv6(const Train& t, const packet::IPv6& completing);
  void Drop(TrainList::iterator it);

  const std::chrono::nanoseconds max_age_;
  const Limits limits_;
  TrainList trains_;  // least recently touched first
  std::unordered_map<Key, TrainList::iterator, KeyHash> index_;
  size_t charged_ = 0;
  std::vector<uint8_t> rebuilt_;  // the last rebuilt datagram
};

}  // namespace tavrel::defrag
