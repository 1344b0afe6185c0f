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
  const auto i =
      static_cast<size_t>(std::find(ssrcs_.begin(), ssrcs_.end(), h.ssrc) - ssrcs_.begin());
  if (i == ssrcs_.size()) {
    if (ssrcs_.size() >= kMaxFlows) return {};
    ssrcs_.push_back(h.ssrc);
    flows_.push_back(NewFlow());
  }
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

bool FlowTracker::HasSilenceData() const {
  std::lock_guard lock(mu_);
  for (const Flow& f : flows_) {
    if (f.audio_analyzed > 0) return true;
  }
  return false;
}

bool FlowTracker::PreAnswerHasData() const {
  std::lock_guard lock(mu_);
  for (const Flow& f : flows_) {
    if (f.pre_ansr_analyzed > 0) return true;
  }
  return false;
}

double FlowTracker::SilenceRatio() const {
  std::lock_guard lock(mu_);
  uint64_t silent = 0, analyzed = 0;
  for (const Flow& f : flows_) {
    silent += f.silent_pkts;
    analyzed += f.audio_analyzed;
  }
  return analyzed == 0 ? 0 : static_cast<double>(silent) / static_cast<double>(analyzed);
}

double FlowTracker::PreAnswerSilenceRatio() const {
  std::lock_guard lock(mu_);
  uint64_t silent = 0, analyzed = 0;
  for (const Flow& f : flows_) {
    silent += f.pre_ansr_silent;
    analyzed += f.pre_ansr_analyzed;
  }
  return analyzed == 0 ? 0 : static_cast<double>(silent) / static_cast<double>(analyzed);
}

}  // namespace tavrel::rtp
