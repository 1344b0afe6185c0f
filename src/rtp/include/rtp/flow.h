// FlowTracker: the RTP statistics of one media direction of a call, one Flow per SSRC.
//
// The correlator keeps one tracker per direction of a call and feeds it every packet of that
// direction through UpdateAudio; when the call ends it reads packet count, jitter, loss and the
// silence figures. Several SSRCs of one direction (a re-INVITE, a transfer) add up. A tracker has
// one owner and no lock: the correlator keeps it on the packet thread. The first SSRC's flow lives
// inside the tracker, so the usual direction with one stream costs no allocation and one or two
// cache lines per packet. The number of SSRCs per tracker is bounded (kMaxFlows): a new SSRC
// beyond it replaces the stream seen least recently, and the replaced ones are counted, so a flood
// of random SSRCs can neither grow a call's memory without end nor push the call's live streams
// out of its figures.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtp/header.h"

namespace tavrel::rtp {

// Statistics of one SSRC.
struct Flow {
  // Extended sequence numbers (with the wrap count above the 16 bits): the lowest and highest
  // seen, so that a reordered first packet does not count the rest of the stream as lost.
  int64_t min_ext_seq = 0;
  int64_t max_ext_seq = 0;
  uint64_t packets = 0;
  double jitter = 0;         // interarrival jitter estimate, RTP timestamp units
  uint32_t clock_rate = 0;   // Hz, fixed by the first packet
  int64_t last_recv_ns = 0;  // arrival of the previous packet, Unix nanoseconds
  uint32_t last_ts = 0;      // RTP timestamp of the previous packet
  bool first = true;         // no packet applied yet
  // Silence counters of the audio analysis; they only grow.
  uint64_t silent_pkts = 0;
  uint64_t audio_analyzed = 0;
  uint64_t pre_ansr_silent = 0;
  uint64_t pre_ansr_analyzed = 0;
};

// A Flow with every counter zero and first set.
Flow NewFlow();

// Applies one packet to the sequence and jitter state of f: the first packet fixes the clock
// rate (8000 Hz when clock_rate is 0); later ones update the RFC 3550 jitter estimate (gain
// 1/16) from the arrival difference converted to timestamp units with integer truncation. A
// sequence number is extended to the value nearest the highest one so far (RFC 3550 A.1).
void Update(Flow& f, int64_t arrival_ns, uint32_t clock_rate, const Header& h);

// One entry of SilenceBySSRC.
struct FlowSilenceData {
  uint64_t analyzed = 0;
  uint64_t silent = 0;
  friend bool operator==(const FlowSilenceData&, const FlowSilenceData&) = default;
};

// Analysed and silent packets over all flows of a tracker, overall and before the answer.
struct SilenceTotals {
  uint64_t analyzed = 0;
  uint64_t silent = 0;
  uint64_t pre_answer_analyzed = 0;
  uint64_t pre_answer_silent = 0;

  // Silent over analysed; 0 without analysed packets.
  double Ratio() const;
  double PreAnswerRatio() const;
  SilenceTotals& operator+=(const SilenceTotals& o);
};

// How a payload is judged for silence, resolved once from the codec name: G.711 is decoded,
// comfort noise is silent, anything else is not analysed.
enum class AudioKind : uint8_t { kNone, kULaw, kALaw, kComfortNoise };

// The kind of an encoding name, matched after upper-casing ("pcmu" is PCMU; "CN" and
// "COMFORT-NOISE" are comfort noise).
AudioKind AudioKindOf(std::string_view encoding);

// Result of UpdateAudio.
struct AudioResult {
  bool analyzed = false;
  bool silent = false;
};

class FlowTracker {
 public:
  // Distinct SSRCs tracked per call; real calls carry a handful.
  static constexpr size_t kMaxFlows = 256;

  FlowTracker() = default;
  FlowTracker(const FlowTracker&) = delete;
  FlowTracker& operator=(const FlowTracker&) = delete;

  // Per packet: finds or creates the flow of h.SSRC, applies update(), then judges the payload
  // by its audio kind and counts it (overall, and as pre-answer when answered_ns is 0 or the
  // arrival is strictly earlier). Allocates only for a second and later SSRC below kMaxFlows;
  // beyond it the new SSRC takes the place of the flow seen least recently.
  AudioResult UpdateAudio(std::span<const uint8_t> payload, int64_t arrival_ns, uint32_t clock_rate,
                          AudioKind kind, int64_t answered_ns, const Header& h);
  // The same with the kind resolved from the encoding name.
  AudioResult UpdateAudio(std::span<const uint8_t> payload, int64_t arrival_ns, uint32_t clock_rate,
                          std::string_view encoding, int64_t answered_ns, const Header& h) {
    return UpdateAudio(payload, arrival_ns, clock_rate, AudioKindOf(encoding), answered_ns, h);
  }

  // Sum of Packets over all flows.
  uint64_t Packets() const;
  // The largest jitter, in seconds, of the flows with at least 2 packets; 0 when none has.
  double Jitter() const;
  // Lost over expected, both summed over the flows: a flow expects max - min + 1 of its
  // extended sequence numbers and lost what it expected and did not get. Between 0 and 1
  // (duplicates can make a flow's loss negative); 0 below 2 packets.
  double LossRatio() const;
  // The lost packets of that ratio (its numerator); 0 whenever the ratio is 0.
  int64_t Lost() const;
  // Flows replaced by a new SSRC beyond kMaxFlows.
  uint64_t FlowsEvicted() const { return evicted_; }

  // Analysed and silent counts of every flow that had audio analysed, by SSRC.
  std::unordered_map<uint32_t, FlowSilenceData> SilenceBySSRC() const;
  SilenceTotals Silence() const;

  // Forgets every flow, as a new tracker; keeps the memory of the extra flows.
  void Clear();

 private:
  // The flows beyond the first, with their SSRCs apart so that finding one reads a short
  // contiguous array.
  struct More {
    std::vector<uint32_t> ssrcs;
    std::vector<Flow> flows;
    std::vector<uint64_t> last_used;  // per flow, the value of packets_seen_ at its latest packet
  };

  struct LossCounts {
    int64_t expected = 0;
    int64_t lost = 0;  // 0 below 2 packets or when duplicates outweigh the gaps
  };
  LossCounts Losses() const;
  size_t FlowCount() const { return (has_first_ ? 1 : 0) + (more_ ? more_->flows.size() : 0); }
  // The flow of ssrc, made (or taken over from the least recent one) if new; stamps its use.
  Flow& FlowFor(uint32_t ssrc);
  Flow& Replace(uint32_t ssrc);
  template <typename F>
  void ForEachFlow(F f) const;

  uint64_t packets_seen_ = 0;
  bool has_first_ = false;
  uint32_t first_ssrc_ = 0;
  uint64_t first_last_used_ = 0;
  uint64_t evicted_ = 0;
  Flow first_;
  std::unique_ptr<More> more_;  // null until a second SSRC
};

std::unique_ptr<FlowTracker> NewFlowTracker();

}  // namespace tavrel::rtp
