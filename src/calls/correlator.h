// RTPCorrelator: attributes captured RTP packets to calls and turns them into RTP metrics.
//
// A packet belongs to a call when its destination equals a media address that an SDP body of
// the call announced. The correlator learns addresses, answer times and call ends only from the
// three cluster messages (HandlePortsNew, HandleCallState, HandleCallEnded). Per packet
// (record) it counts packets, payload bytes, markers and silent packets and feeds the call's
// FlowTracker; when the call ends (finalize, HandleCallEnded) or its media goes idle (Flush) it
// observes the call's quality once: jitter, loss, silence, mute, MOS and one-way audio.
//
// Address keys: canonical IPv4 text ("a.b.c.d:port") is kept in binary form so a packet is
// looked up without building text; any other text (IPv6, non-canonical spellings) is kept by
// its text and, since captured RTP is IPv4, never matches a packet, exactly as text equality.
//
// Per packet, after the first packet of a call (and the first use of each of its series), record
// allocates nothing: an announcement's series handles and its call's tracker are looked up once
// and kept in the announcement.
//
// Ownership: the recorder owns the correlator; the correlator owns the call trackers and borrows
// the RTP families and the clock, which outlive it.
// Thread-safety: every operation may be called from any thread; mu guards all state and is held
// across metric updates and tracker calls. Lock order: the recorder's lock, then mu, then a
// FlowTracker's own lock.
//
// A call's media has two directions: toward the addresses the caller's SDP announced and toward
// the callee's. Each has its own tracker and codec; the call's jitter, loss and MOS are those of
// the worse direction.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <prometheus/counter.h>

#include "base/clock.h"
#include "metrics/metrics.h"
#include "rtp/flow.h"
#include "rtp/header.h"
#include "rtp/media_addr.h"
#include "store/store.h"

namespace tavrel::calls {

// Thresholds of the quality observations.
inline constexpr uint64_t kMinQualityPackets = 2;   // below: no observation at all
inline constexpr double kMuteRatio = 0.9;           // inclusive
inline constexpr uint64_t kOneWayMinAnalyzed = 10;  // per SSRC
inline constexpr double kOneWayActiveBelow = 0.3;   // exclusive
inline constexpr double kOneWaySilentFrom = 0.9;    // inclusive
inline constexpr uint64_t kOneWayMinPackets = 50;   // one direction, the other carrying none
inline constexpr uint32_t kDefaultClockRate = 8000;
inline constexpr std::string_view kUnknownCodec = "unknown";

// The two media directions of a call.
enum MediaDirection : uint8_t { kTowardCaller = 0, kTowardCallee = 1 };

// Per direction: whether the call's last SDP put the media on hold that way (sendonly,
// recvonly, inactive, or a 0.0.0.0 connection address), so that silence there is expected.
using HoldState = std::array<bool, 2>;

// The hold state an SDP of the given side ("caller" or "callee") and primary audio direction
// sets; an unknown side counts as the caller's.
HoldState HoldOf(std::string_view side, std::string_view direction);

// One-way audio: in an answered call, one direction carried at least kOneWayMinPackets packets
// and the other none; or two SSRCs with at least kOneWayMinAnalyzed analysed packets each, one
// active (silent ratio below 0.3) and one silent (0.9 or more). A direction on hold takes no part.
bool IsOneWayAudio(const std::array<const rtp::FlowTracker*, 2>& media, const HoldState& held,
                   bool answered);

class RTPCorrelator {
 public:
  // clock stamps registrations and answer times so that Flush can age out those of calls
  // whose media never came; it must be the clock the Flush cut-offs derive from.
  RTPCorrelator(metrics::RTPCollector& m, const base::Clock& clock);
  RTPCorrelator(const RTPCorrelator&) = delete;
  RTPCorrelator& operator=(const RTPCorrelator&) = delete;
  ~RTPCorrelator();

  // Registers every address of msg for its call and labels, replacing whatever call an address
  // belonged to. ttl_seconds is not used.
  void HandlePortsNew(const store::PortsNewMsg& msg);

  // Notes the answer time of a call from a call-state message (JSON); a payload that does not
  // decode, or any state but "answered", is ignored.
  void HandleCallState(std::string_view payload);

  // Forgets the addresses that still belong to call_id and the call's answer time, and observes
  // the quality of its tracker if it has one.
  void HandleCallEnded(const std::string& call_id, const std::vector<std::string>& addrs);

  // One RTP packet: payload after the header, the packet's destination, its capture time in
  // Unix nanoseconds and its header. A packet to an unregistered address changes nothing.
  void Record(std::span<const uint8_t> payload, const rtp::MediaAddr& dst, int64_t capture_ns,
              const rtp::Header& h);

  // Removes the call's tracker and observes its quality; true when that was observed (the
  // tracker held at least 2 packets). The call's addresses stay registered.
  bool Finalize(const std::string& call_id);

  // Observes and removes every tracker whose last packet was captured before cutoff; then
  // forgets registrations and answer times of calls without a tracker that are older than
  // cutoff.
  void Flush(base::TimePoint cutoff);

 private:
  struct TrackerEntry;
  struct RTPEntry;
  // What the cluster messages told of a call besides its addresses.
  struct CallMark {
    int64_t answered_at = 0;  // answer instant, Unix nanoseconds; 0 while unknown
    HoldState held{};         // as the call's latest announcement says
    int64_t seen_ns = 0;      // when the latest message arrived, on clock
  };

  TrackerEntry& TrackerForLocked(RTPEntry& e);
  std::unique_ptr<TrackerEntry> TakeTrackerLocked(const std::string& call_id);
  void RemoveAddrLocked(const std::string& addr, const std::string& call_id);
  // Observes the quality of t with the call's hold state, and forgets the call's mark.
  bool EmitQualityLocked(const TrackerEntry& t);
  void EmitSilencePhase(const TrackerEntry& t, std::string_view phase, double ratio,
                        metrics::HistogramVec<metrics::kCallLabels>& family);

  // Constant after construction.
  metrics::RTPCollector& m_;
  const base::Clock& clock_;

  // The binary addresses: open addressing with linear probing over a power-of-two table kept
  // at most half full, so the per-packet lookup is a multiply, a shift and usually one cache
  // line. Removal shifts the following run back, so there are no tombstones.
  class AddrMap {
   public:
    RTPEntry* Find(const rtp::MediaAddr& a) const;
    void InsertOrAssign(const rtp::MediaAddr& a, std::shared_ptr<RTPEntry> e);
    // Removes a's entry when keep(entry) is false.
    template <typename Keep>
    void EraseUnless(const rtp::MediaAddr& a, Keep keep);
    // Calls keep(entry) once per entry and removes those for which it is false.
    template <typename Keep>
    void EraseWhereNot(Keep keep);

   private:
    struct Slot {
      uint64_t key = 0;
      std::shared_ptr<RTPEntry> entry;  // null: empty
    };
    static uint64_t KeyOf(const rtp::MediaAddr& a) { return (uint64_t{a.ip} << 16) | a.port; }
    size_t Home(uint64_t key) const;
    // The slot holding key, or the empty slot where it would go.
    size_t Probe(uint64_t key) const;
    void EraseAt(size_t i);
    void Grow();

    std::vector<Slot> slots_;  // size 0 or a power of two
    size_t used_ = 0;
    int shift_ = 64;  // 64 - log2(slots.size())
  };

  std::mutex mu_;
  // Guarded by mu. The two address maps together are the registered media addresses; the
  // entries of one announcement share one RTPEntry.
  AddrMap local_;
  std::unordered_map<std::string, std::shared_ptr<RTPEntry>> local_text_;
  std::unordered_map<std::string, std::unique_ptr<TrackerEntry>> trackers_;
  std::unordered_map<std::string, CallMark> marks_;
  // Bumped whenever a tracker is removed, which invalidates the tracker pointers that
  // rtpEntries cache.
  uint64_t tracker_epoch_ = 0;
};

// The correlator of a recorder: empty maps and the RTP families.
std::unique_ptr<RTPCorrelator> NewRTPCorrelator(metrics::RTPCollector& m,
                                                const base::Clock& clock = base::SystemClock());

}  // namespace tavrel::calls
