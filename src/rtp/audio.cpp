#include "audio.h"

#include <algorithm>

#include "g711.h"
#include "rtp/flow.h"

namespace tavrel::rtp {

bool UpperEquals(std::string_view name, std::string_view upper) {
  size_t j = 0;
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
  return j == upper.size();
}

bool AnalyzeG711(std::string_view name, std::span<const uint8_t> payload) {
  return IsSilentG711(UpperEquals(name, "PCMA") ? G711Law::kALaw : G711Law::kULaw, payload);
}

AudioVerdict AnalyzeAudio(std::string_view name, std::span<const uint8_t> payload) {
  if (UpperEquals(name, "PCMU")) return {IsSilentG711(G711Law::kULaw, payload), true};
  if (UpperEquals(name, "PCMA")) return {IsSilentG711(G711Law::kALaw, payload), true};
  if (UpperEquals(name, "CN") || UpperEquals(name, "COMFORT-NOISE")) return {true, true};
  return {};
}

AudioResult FlowTracker::UpdateAudio(std::span<const uint8_t> payload, int64_t arrival_ns,
                                     uint32_t clock_rate, std::string_view encoding,
                                     int64_t answered_ns, const Header& h) {
  std::lock_guard lock(mu_);
  const size_t i = FlowIndexLocked(h.ssrc);
  last_used_[i] = ++packets_seen_;
  Flow& f = flows_[i];
  Update(f, arrival_ns, clock_rate, h);
  const AudioVerdict v = AnalyzeAudio(encoding, payload);
  if (!v.analyzed) return {};
  ++f.audio_analyzed;
  if (v.silent) ++f.silent_pkts;
  if (answered_ns == 0 || arrival_ns < answered_ns) {
    ++f.pre_ansr_analyzed;
    if (v.silent) ++f.pre_ansr_silent;
  }
  return {true, v.silent};
}

size_t FlowTracker::FlowIndexLocked(uint32_t ssrc) {
  const auto i =
      static_cast<size_t>(std::find(ssrcs_.begin(), ssrcs_.end(), ssrc) - ssrcs_.begin());
  if (i < ssrcs_.size()) return i;
  if (ssrcs_.size() < kMaxFlows) {
    ssrcs_.push_back(ssrc);
    flows_.push_back(NewFlow());
    last_used_.push_back(0);
    return i;
  }
  // Full: the stream idle longest is over (or was a stray); the new one takes its place.
  const auto oldest = static_cast<size_t>(std::min_element(last_used_.begin(), last_used_.end()) -
                                          last_used_.begin());
  ssrcs_[oldest] = ssrc;
  flows_[oldest] = NewFlow();
  ++evicted_;
  return oldest;
}

std::unordered_map<uint32_t, FlowSilenceData> FlowTracker::SilenceBySSRC() const {
  std::lock_guard lock(mu_);
  std::unordered_map<uint32_t, FlowSilenceData> out;
  for (size_t i = 0; i < flows_.size(); ++i) {
    const Flow& f = flows_[i];
    if (f.audio_analyzed > 0)
      out.emplace(ssrcs_[i], FlowSilenceData{f.audio_analyzed, f.silent_pkts});
  }
  return out;
}

SilenceTotals FlowTracker::Silence() const {
  std::lock_guard lock(mu_);
  SilenceTotals t;
  for (const Flow& f : flows_) {
    t.analyzed += f.audio_analyzed;
    t.silent += f.silent_pkts;
    t.pre_answer_analyzed += f.pre_ansr_analyzed;
    t.pre_answer_silent += f.pre_ansr_silent;
  }
  return t;
}

}  // namespace tavrel::rtp
