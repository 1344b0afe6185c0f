// FlowTracker: the RTP statistics of one media direction of a call, one Flow per SSRC.
//
// The correlator keeps one tracker per direction of a call and feeds it every packet of that
// direction through UpdateAudio; when the call ends it reads packet count, jitter, loss and the
// silence figures. Several SSRCs of one direction (a re-INVITE, a transfer) add up. Every public
// operation takes mu for its whole run, so a tracker is safe to share between threads. The number
// of SSRCs per tracker is bounded (kMaxFlows): a new SSRC beyond it replaces the stream seen
// least recently, and the replaced ones are counted, so a flood of random SSRCs can neither grow
// a call's memory without end nor push the call's live streams out of its figures.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
  // with AnalyzeAudio and counts it (overall, and as pre-answer when answered_ns is 0 or the
  // arrival is strictly earlier). Allocates only for a new SSRC below kMaxFlows; beyond it the
  // new SSRC takes the place of the flow seen least recently.
  AudioResult UpdateAudio(std::span<const uint8_t> payload, int64_t arrival_ns, uint32_t clock_rate,
                          std::string_view encoding, int64_t answered_ns, const Header& h);

  // Sum of Packets over all flows.
  uint64_t Packets() const;
  // The largest jitter, in seconds, of the flows with at least 2 packets; 0 when none has.
  double Jitter() const;
  // Lost over expected, both summed over the flows: a flow expects max - min + 1 of its
  // extended sequence numbers and lost what it expected and did not get. Between 0 and 1
  // (duplicates can make a flow's loss negative); 0 below 2 packets.
  double LossRatio() const;
  // Flows replaced by a new SSRC beyond kMaxFlows.
  uint64_t FlowsEvicted() const;

  // Analysed and silent counts of every flow that had audio analysed, by SSRC.
  std::unordered_map<uint32_t, FlowSilenceData> SilenceBySSRC() const;
  SilenceTotals Silence() const;

 private:
  // The index of h.SSRC's flow, made (or taken over from the least recent one) if new.
  size_t FlowIndexLocked(uint32_t ssrc);

  mutable std::mutex mu_;
  // Guarded by mu. flows[i] is the flow of ssrcs[i], in order of arrival. The keys sit apart
  // from the flows so that finding one reads a single cache line for the handful of SSRCs a
  // call carries, and a short contiguous array even at kMaxFlows.
  std::vector<uint32_t> ssrcs_;
  std::vector<Flow> flows_;
  std::vector<uint64_t> last_used_;  // per flow, the value of packets_seen_ at its latest packet
  uint64_t packets_seen_ = 0;
  uint64_t evicted_ = 0;
};

std::unique_ptr<FlowTracker> NewFlowTracker();

}  // namespace tavrel::rtp
