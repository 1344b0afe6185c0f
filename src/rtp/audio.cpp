/*
 * Decides whether an audio payload is silent and keeps the per-SSRC flows that count such packets.
 * UpdateAudio finds or creates the flow through FlowFor, applies the sequence and jitter update,
 * then has Judge rate the payload and adds to the flow's counters. AnalyzeAudio reaches the same
 * Judge from an encoding name. FlowFor and Replace share packets_seen_, which serves as a clock
 * for picking the flow to drop.
 */
#include "audio.h"

#include <algorithm>

#include "g711.h"
#include "rtp/flow.h"

namespace tavrel::rtp {

bool UpperEquals(std::string_view name, std::string_view upper) {
  size_t j = 0;
  // i counts bytes of name and j characters of upper; they drift apart because a two-byte letter
  // matches one ASCII character.
  for (size_t i = 0; i < name.size(); ++i, ++j) {
    if (j == upper.size()) return false;
    auto c = static_cast<unsigned char>(name[i]);
    char u = 0;
    if (c < 0x80) {
      u = static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
    } else if (i + 1 < name.size() && c == 0xC4 &&
               static_cast<unsigned char>(name[i + 1]) == 0xB1) {
      u = 'I';
      ++i;
    } else if (i + 1 < name.size() && c == 0xC5 &&
               static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      u = 'S';
      ++i;
    } else {
      return false;  // no other byte upper-cases to ASCII
    }
    if (u != upper[j]) return false;
  }
  // A name that is only a prefix stops short: PCM against PCMU ends with j at 3, not 4.
  return j == upper.size();
}

bool AnalyzeG711(std::string_view name, std::span<const uint8_t> payload) {
  return IsSilentG711(UpperEquals(name, "PCMA") ? G711Law::kALaw : G711Law::kULaw, payload);
}

AudioKind AudioKindOf(std::string_view encoding) {
  if (UpperEquals(encoding, "PCMU")) return AudioKind::kULaw;
  if (UpperEquals(encoding, "PCMA")) return AudioKind::kALaw;
  if (UpperEquals(encoding, "CN") || UpperEquals(encoding, "COMFORT-NOISE")) {
    return AudioKind::kComfortNoise;
  }
  return AudioKind::kNone;
}

namespace {

AudioVerdict Judge(AudioKind kind, std::span<const uint8_t> payload) {
  switch (kind) {
    case AudioKind::kULaw:
      return {IsSilentG711(G711Law::kULaw, payload), true};
    case AudioKind::kALaw:
      return {IsSilentG711(G711Law::kALaw, payload), true};
    case AudioKind::kComfortNoise:
      return {true, true};
    case AudioKind::kNone:
      break;
  }
  return {};
}

}  // namespace

AudioVerdict AnalyzeAudio(std::string_view name, std::span<const uint8_t> payload) {
  return Judge(AudioKindOf(name), payload);
}

AudioResult FlowTracker::UpdateAudio(std::span<const uint8_t> payload, int64_t arrival_ns,
                                     uint32_t clock_rate, AudioKind kind, int64_t answered_ns,
                                     const Header& h) {
  // The reference is good only until the next FlowFor, which may grow the vector or hand the slot
  // to another SSRC.
  Flow& f = FlowFor(h.ssrc);
  Update(f, arrival_ns, clock_rate, h);
  const AudioVerdict v = Judge(kind, payload);
  // Packets of other encodings have already counted towards loss and jitter; only the silence
  // counters skip them.
  if (!v.analyzed) return {};
  ++f.audio_analyzed;
  if (v.silent) ++f.silent_pkts;
  if (answered_ns == 0 || arrival_ns < answered_ns) {
    ++f.pre_ansr_analyzed;
    if (v.silent) ++f.pre_ansr_silent;
  }
  return {true, v.silent};
}

Flow& FlowTracker::FlowFor(uint32_t ssrc) {
  const uint64_t now = ++packets_seen_;
  if (has_first_ && first_ssrc_ == ssrc) {
    first_last_used_ = now;
    return first_;
  }
  if (!has_first_) {  // the first flow goes first (Clear empties the others too)
    has_first_ = true;
    first_ssrc_ = ssrc;
    first_last_used_ = now;
    return first_;
  }
  if (!more_) more_ = std::make_unique<More>();
  More& m = *more_;
  const auto i =
      static_cast<size_t>(std::find(m.ssrcs.begin(), m.ssrcs.end(), ssrc) - m.ssrcs.begin());
  if (i < m.ssrcs.size()) {
    m.last_used[i] = now;
    return m.flows[i];
  }
  if (FlowCount() >= kMaxFlows) return Replace(ssrc);
  // The three vectors are matched by index, so they grow together.
  m.ssrcs.push_back(ssrc);
  m.flows.push_back(NewFlow());
  m.last_used.push_back(now);
  return m.flows.back();
}

// Full: the stream idle longest is over (or was a stray); the new one takes its place.
Flow& FlowTracker::Replace(uint32_t ssrc) {
  More& m = *more_;
  ++evicted_;
  // With 256 flows, one of them first_, more_ holds 255, so there is a minimum to find.
  const auto oldest = static_cast<size_t>(std::min_element(m.last_used.begin(), m.last_used.end()) -
                                          m.last_used.begin());
  // Each packet gets its own stamp, so no two flows tie: with first_ at 3 and the oldest other at
  // 5, first_ is replaced.
  if (has_first_ && first_last_used_ < m.last_used[oldest]) {
    first_ssrc_ = ssrc;
    first_ = NewFlow();
    first_last_used_ = packets_seen_;
    return first_;
  }
  m.ssrcs[oldest] = ssrc;
  m.flows[oldest] = NewFlow();
  m.last_used[oldest] = packets_seen_;
  return m.flows[oldest];
}

}  // namespace tavrel::rtp
