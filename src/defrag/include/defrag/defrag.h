// defrag: IPv4 fragment reassembly (RFC 791) for the packet loop.
//
// Process() gives back whole IPv4 datagrams: an unfragmented one at once (a view of the
// packet's own layer, no copy), fragments once their train completes (rebuilt into a buffer
// this object owns). Trains are keyed by (source, destination, identification, protocol) and
// dropped when they complete, overflow, age out through DiscardOlderThan(), or when the bounds
// below are reached (the least recently touched train goes first).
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

  // Drops every incomplete train whose latest fragment was captured before cutoff; returns how
  // many were dropped.
  size_t DiscardOlderThan(base::TimePoint cutoff);

  size_t TrainCount() const { return trains_.size(); }
  // Bytes charged against Limits::max_bytes.
  size_t ChargedBytes() const { return charged_; }

 private:
  struct Key {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint16_t id = 0;
    uint8_t protocol = 0;
    friend bool operator==(const Key&, const Key&) = default;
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
  };
  using TrainList = std::list<Train>;

  base::Result<std::optional<packet::IPv4>> AddFragment(const packet::IPv4& ip, int64_t now_ns);
  TrainList::iterator FindOrCreate(const Key& key);
  // Frees room for `extra` more charged bytes by dropping other trains, oldest first; false
  // when even then it would not fit.
  bool MakeRoom(TrainList::iterator keep, size_t extra);
  base::Result<packet::IPv4> Build(const Train& t, const packet::IPv4& completing);
  void Drop(TrainList::iterator it);

  const std::chrono::nanoseconds max_age_;
  const Limits limits_;
  TrainList trains_;  // least recently touched first
  std::unordered_map<Key, TrainList::iterator, KeyHash> index_;
  size_t charged_ = 0;
  std::vector<uint8_t> rebuilt_;  // the last rebuilt datagram
};

}  // namespace tavrel::defrag
