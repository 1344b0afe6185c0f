// FlowTracker: the RTP statistics of one call, one Flow per SSRC.
//
// The correlator keeps one tracker per call and feeds it every packet of the call through
// UpdateAudio; when the call ends it reads packet count, jitter, loss and the silence figures.
// The tracker owns its flows; a flow is never removed. Every public operation takes mu for its
// whole run, so a tracker is safe to share between threads. The number of SSRCs per tracker is
// bounded (kMaxFlows): packets of further SSRCs are not tracked, so a stream of random SSRCs
// cannot grow a call's memory without end.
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
  uint16_t first_seq = 0;  // sequence number of the first packet
  uint16_t last_seq = 0;   // sequence number of the latest packet in arrival order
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
// 1/16) from the arrival difference converted to timestamp units with integer truncation.
void Update(Flow& f, int64_t arrival_ns, uint32_t clock_rate, const Header& h);

// One entry of SilenceBySSRC.
struct FlowSilenceData {
  uint64_t analyzed = 0;
  uint64_t silent = 0;
  friend bool operator==(const FlowSilenceData&, const FlowSilenceData&) = default;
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
  // arrival is strictly earlier). Allocates only for a new SSRC. A packet of an SSRC beyond
  // kMaxFlows changes nothing and reports not analysed.
  AudioResult UpdateAudio(std::span<const uint8_t> payload, int64_t arrival_ns, uint32_t clock_rate,
                          std::string_view encoding, int64_t answered_ns, const Header& h);

  // Sum of Packets over all flows.
  uint64_t Packets() const;
  // Jitter in seconds of the flow with the most packets among those with at least 2 packets and
  // a clock rate (lowest SSRC on a tie); 0 when none qualifies.
  double Jitter() const;
  // Loss of the flow with the most packets (lowest SSRC on a tie): 1 - packets / expected with
  // expected = ((last_seq - first_seq) mod 65536) + 1, never below 0; 0 below 2 packets.
  double LossRatio() const;

  // Analysed and silent counts of every flow that had audio analysed, by SSRC.
  std::unordered_map<uint32_t, FlowSilenceData> SilenceBySSRC() const;
  bool HasSilenceData() const;
  bool PreAnswerHasData() const;
  // Silent over analysed packets, summed over all flows; 0 without analysed packets.
  double SilenceRatio() const;
  double PreAnswerSilenceRatio() const;

 private:
  // The flow with the most packets, lowest SSRC on a tie; null when there is none.
  const Flow* BusiestLocked(bool need_jitter) const;

  mutable std::mutex mu_;
  // Guarded by mu. flows[i] is the flow of ssrcs[i], in order of arrival. The keys sit apart
  // from the flows so that finding one reads a single cache line for the handful of SSRCs a
  // call carries, and a short contiguous array even at kMaxFlows.
  std::vector<uint32_t> ssrcs_;
  std::vector<Flow> flows_;
};

std::unique_ptr<FlowTracker> NewFlowTracker();

}  // namespace tavrel::rtp
