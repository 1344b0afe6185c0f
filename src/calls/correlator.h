// RTPCorrelator: attributes captured RTP packets to calls and turns them into RTP metrics.
//
// A packet belongs to a call when its destination equals a media address that an SDP body of
// the call announced. The correlator learns addresses, answer times and call ends only from the
// three cluster messages (HandlePortsNew, HandleCallState, HandleCallEnded). Per packet
// (record) it counts packets, payload bytes, markers and silent packets and feeds the call's
// FlowTracker; when the call ends (finalize, HandleCallEnded) or its media goes idle (Flush) it
// observes the call's quality once: jitter, loss, silence, mute, MOS and one-way audio.
//
// Address keys: canonical text ("a.b.c.d:port", "[v6]:port") is kept in binary form so a
// packet is looked up without building text: IPv4 in an open-addressing table of 64-bit keys,
// IPv6 in a hash map of 16-byte addresses and ports (only IPv6 packets look there). Any other
// text (non-canonical spellings) is kept by its text and never matches a packet, exactly as
// text equality.
//
// Per packet: the address table maps the destination straight to its media record, which holds
// the codec and clock rate resolved, the series to count into and a pointer to the call's live
// media state (both directions' flows), so a packet costs a few cache lines, no allocation, no
// string and no lock. The live state is made at the call's first attributed packet: a call that
// never carries media (an INVITE nobody answers) costs its records and a small entry only. A
// call's records stay valid while the call has any: ending a call resets its media state in
// place instead of invalidating anything global.
//
// Codec tables: every announcement with the same labels and payload types shares one table of
// codecs and series (a node sees many calls between the same peers with the same offer).
//
// Ownership: the recorder owns the correlator; the correlator owns the call media state and
// borrows the RTP families and the clock, which outlive it.
//
// Threads: the media state belongs to the packet thread once it has attached (AttachPacketThread).
// Record then runs without any lock; every other operation, called from another thread, is queued
// and applied by the packet thread in order, at its next packet or Poll (Finalize reports its
// result through a callback, run there). Called on the packet thread itself, an operation applies
// at once, so what a SIP message on the packet thread announces reaches the correlator before the
// packets captured after it.
//
// Lookahead: on the packet thread, Record keeps the last few packets (kLookahead, copied) before
// applying them, and starts loading the table slot, the record and the flows each one will need
// while earlier ones are applied: with thousands of calls each of those is a cache miss. Any
// other operation on the packet thread, Poll and DetachPacketThread apply them all first, so
// packets and operations still take effect in capture order, and a scrape misses at most the
// packets of the batch being read. While no packet thread is attached (before and after the packet
// loop, in tests and tools), every operation applies at once under mu_. Lock order: mu_, then
// inbox_mu_; the recorder's lock is never held across a call into the correlator.
//
// A call's media has two directions: toward the addresses the caller's SDP announced and toward
// the callee's. Each has its own tracker and codec; the call's jitter, loss and MOS are those of
// the worse direction.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/block_map.h"
#include "base/clock.h"
#include "base/u64_map.h"
#include "callrecords/record.h"
#include "calls/call_labels.h"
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
  void HandlePortsNew(store::PortsNewMsg msg);

  // Notes the answer time of a call; any state but "answered" is ignored.
  void HandleCallState(const store::CallStateMsg& msg);
  // The same from the message's JSON; a payload that does not decode is ignored.
  void HandleCallState(std::string_view payload);

  // Forgets the addresses that still belong to call_id and the call's answer time, and observes
  // the quality of its media if it has any.
  void HandleCallEnded(std::string call_id, std::vector<std::string> addrs);

  // Observes the quality of the call's media and forgets it; done, when given, receives the
  // figures observed, or nothing when there were none (fewer than 2 packets). The call's
  // addresses stay registered.
  using FinalizeDone = std::function<void(std::optional<callrecords::Media> observed)>;
  void Finalize(std::string call_id, FinalizeDone done = {});

  // Observes and forgets the media of every call whose last packet was captured before cutoff;
  // then forgets registrations and answer times of calls without media that are older than
  // cutoff.
  void Flush(base::TimePoint cutoff);

  // One RTP packet: payload after the header, the packet's destination, its capture time in
  // Unix nanoseconds and its header. A packet to an unregistered address changes nothing.
  void Record(std::span<const uint8_t> payload, const rtp::MediaAddr& dst, int64_t capture_ns,
              const rtp::Header& h);

  // The calling thread becomes the packet thread (see the header comment).
  void AttachPacketThread();
  // Packet thread: applies what other threads queued.
  void Poll();
  // Packet thread: applies what is queued and lets every thread apply its own again.
  void DetachPacketThread();

 private:
  using Labels = CallLabels;
  struct LiveMedia;
  class CodecTable;
  struct MediaRecord;
  using Op = std::function<void()>;

  // What the cluster messages told of one call, and its live media once packets came. Records
  // point here for as long as they exist, so the call is forgotten only when nothing refers to
  // it.
  struct CallMedia {
    std::unique_ptr<LiveMedia> live;  // from the call's first attributed packet on
    int64_t answered_at = 0;          // answer instant, Unix nanoseconds; 0 while unknown
    int64_t seen_ns = 0;              // when the latest message arrived, on the correlator's clock
    uint32_t records = 0;             // registered addresses of the call
    HoldState held{};                 // as the call's latest announcement says
    bool has_mark = false;            // a cluster message told something of the call
  };
  using CallTable = base::BlockMap<CallMedia>;
  static std::string_view CallIDOf(const CallMedia& c) { return CallTable::KeyOf(c); }

  // Runs op at once or queues it for the packet thread.
  void Submit(Op op);
  bool OnPacketThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  void ApplyQueued();
  // The record of a packet's destination; null when none is registered.
  MediaRecord* FindRecord(const rtp::MediaAddr& dst) const;
  // One packet to its record: the per-packet work.
  void Apply(MediaRecord& r, std::span<const uint8_t> payload, int64_t capture_ns,
             const rtp::Header& h);
  // Looks dst up and applies the packet to its record, if any, without the lookahead.
  void ApplyNow(std::span<const uint8_t> payload, const rtp::MediaAddr& dst, int64_t capture_ns,
                const rtp::Header& h);

  // The lookahead (packet thread only).
  struct Pending;
  static constexpr size_t kLookahead = 8;
  // Takes a packet in, applying the oldest when full, and advances the loads of the others.
  void Defer(std::span<const uint8_t> payload, const rtp::MediaAddr& dst, int64_t capture_ns,
             const rtp::Header& h);
  Pending& PendingAt(size_t age_from_oldest);
  void ApplyOldest();
  void ApplyPending();

  // The operations themselves, on the thread that owns the state.
  void DoPortsNew(const store::PortsNewMsg& msg);
  void DoCallState(const store::CallStateMsg& msg);
  void DoCallEnded(const std::string& call_id, const std::vector<std::string>& addrs);
  std::optional<callrecords::Media> DoFinalize(const std::string& call_id);
  void DoFlush(int64_t cutoff_ns);

  CallMedia& CallFor(const base::SharedText& call_id);
  // c's live media, made when c has none.
  static LiveMedia& LiveFor(CallMedia& c);
  static bool Tracking(const CallMedia& c);
  // Sets c's answer instant (0: unknown) where packets read it too.
  static void SetAnsweredAt(CallMedia& c, int64_t at);
  // The labels of msg, shared with every announcement in use that carries the same.
  std::shared_ptr<const Labels> LabelsFor(const store::PortsNewMsg& msg);
  // Forgets c when nothing refers to it any more.
  void ReleaseIfUnused(CallMedia& c);
  // Forgets c's media, answer time and hold state, and c itself when nothing refers to it.
  void Forget(CallMedia& c);
  void RemoveAddr(const std::string& addr, const std::string& call_id);
  // Puts rec under addr and returns the record it replaces (null when none).
  std::unique_ptr<MediaRecord> PutAddr(const std::string& addr, std::unique_ptr<MediaRecord> rec);
  MediaRecord* FindV6(const rtp::MediaAddr& a) const;
  void DropRecord(MediaRecord* r);
  // Observes the quality of c's media with its hold state, and forgets the media and the
  // answer time; the figures observed, if any.
  std::optional<callrecords::Media> ObserveAndReset(CallMedia& c);
  // Observes the call's quality in the RTP families (exemplars naming the call) and returns
  // the figures per direction; nothing below kMinQualityPackets.
  std::optional<callrecords::Media> EmitQuality(const CallMedia& c);
  // Observes ratio in family; true when the phase counts as mute.
  bool EmitSilencePhase(const Labels& l, std::string_view phase, double ratio,
                        metrics::HistogramVec<metrics::kCallLabels>& family);
  // The codec slot of pt in r's table, made current in r with its series.
  void ResolveCodec(MediaRecord& r, uint8_t pt);

  // Constant after construction.
  metrics::RTPCollector& m_;
  const base::Clock& clock_;

  // The thread that owns the media state; none while no packet thread is attached.
  std::atomic<std::thread::id> owner_{};
  // Serialises the operations of threads while no packet thread is attached, and attach and
  // detach themselves. Never taken by the attached packet thread.
  std::mutex mu_;
  std::mutex inbox_mu_;
  // Guarded by inbox_mu_: operations queued for the packet thread, in order.
  std::vector<Op> inbox_;
  std::atomic<bool> queued_{false};  // inbox_ is not empty

  // Owned by the packet thread (or guarded by mu_ while none is attached).
  // The codec tables in use by their hash; declared before the records that refer to them.
  std::unordered_multimap<size_t, CodecTable*> tables_;
  // Canonical IPv4 addresses by MediaAddr::V4Key, three quarters full at most: looked up per
  // packet.
  base::U64Map<std::unique_ptr<MediaRecord>> addrs_;
  struct V6Key {
    base::IPv6Bytes ip{};
    uint16_t port = 0;
    friend bool operator==(const V6Key&, const V6Key&) = default;
  };
  struct V6KeyHash {
    size_t operator()(const V6Key& k) const noexcept;
  };
  std::unordered_map<V6Key, std::unique_ptr<MediaRecord>, V6KeyHash> v6_addrs_;
  // Addresses whose text is not canonical IPv4 never match a packet; they are kept by text
  // only so that registering and removing them behaves as for any address.
  std::unordered_map<std::string, std::unique_ptr<MediaRecord>> text_addrs_;
  // By Call-ID; each call's state in one block, its Call-ID shared with the recorder's.
  CallTable calls_;
  // A node sees many calls between the same few addresses and domains, and their
  // announcements share one copy of the labels; swept at Flush.
  LabelSets labels_;
  // The lookahead's packets: a ring of kLookahead, pending_count_ of them from pending_first_.
  std::unique_ptr<Pending[]> pending_;
  size_t pending_first_ = 0;
  size_t pending_count_ = 0;
};

// The correlator of a recorder: empty maps and the RTP families.
std::unique_ptr<RTPCorrelator> NewRTPCorrelator(metrics::RTPCollector& m,
                                                const base::Clock& clock = base::SystemClock());

}  // namespace tavrel::calls
