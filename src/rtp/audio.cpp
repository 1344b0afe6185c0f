#include "rtp/audio.h"

#include <algorithm>

#include "rtp/flow.h"
#include "rtp/g711.h"

namespace tavrel::rtp {

bool upperEquals(std::string_view name, std::string_view upper) {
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

bool analyzeG711(std::string_view name, std::span<const uint8_t> payload) {
  return isSilentG711(upperEquals(name, "PCMA") ? G711Law::aLaw : G711Law::uLaw, payload);
}

AudioVerdict AnalyzeAudio(std::string_view name, std::span<const uint8_t> payload) {
  if (upperEquals(name, "PCMU")) return {isSilentG711(G711Law::uLaw, payload), true};
  if (upperEquals(name, "PCMA")) return {isSilentG711(G711Law::aLaw, payload), true};
  if (upperEquals(name, "CN") || upperEquals(name, "COMFORT-NOISE")) return {true, true};
  return {};
}

AudioResult FlowTracker::UpdateAudio(std::span<const uint8_t> payload, int64_t arrivalNS,
                                     uint32_t clockRate, std::string_view encoding,
                                     int64_t answeredNS, const Header& h) {
  std::lock_guard lock(mu);
  const auto i = static_cast<size_t>(std::find(ssrcs.begin(), ssrcs.end(), h.SSRC) - ssrcs.begin());
  if (i == ssrcs.size()) {
    if (ssrcs.size() >= kMaxFlows) return {};
    ssrcs.push_back(h.SSRC);
    flows.push_back(newFlow());
  }
  Flow& f = flows[i];
  update(f, arrivalNS, clockRate, h);
  const AudioVerdict v = AnalyzeAudio(encoding, payload);
  if (!v.analyzed) return {};
  ++f.audioAnalyzed;
  if (v.silent) ++f.silentPkts;
  if (answeredNS == 0 || arrivalNS < answeredNS) {
    ++f.preAnsrAnalyzed;
    if (v.silent) ++f.preAnsrSilent;
  }
  return {true, v.silent};
}

std::unordered_map<uint32_t, FlowSilenceData> FlowTracker::SilenceBySSRC() const {
  std::lock_guard lock(mu);
  std::unordered_map<uint32_t, FlowSilenceData> out;
  for (size_t i = 0; i < flows.size(); ++i) {
    const Flow& f = flows[i];
    if (f.audioAnalyzed > 0) out.emplace(ssrcs[i], FlowSilenceData{f.audioAnalyzed, f.silentPkts});
  }
  return out;
}

bool FlowTracker::HasSilenceData() const {
  std::lock_guard lock(mu);
  for (const Flow& f : flows) {
    if (f.audioAnalyzed > 0) return true;
  }
  return false;
}

bool FlowTracker::PreAnswerHasData() const {
  std::lock_guard lock(mu);
  for (const Flow& f : flows) {
    if (f.preAnsrAnalyzed > 0) return true;
  }
  return false;
}

double FlowTracker::SilenceRatio() const {
  std::lock_guard lock(mu);
  uint64_t silent = 0, analyzed = 0;
  for (const Flow& f : flows) {
    silent += f.silentPkts;
    analyzed += f.audioAnalyzed;
  }
  return analyzed == 0 ? 0 : static_cast<double>(silent) / static_cast<double>(analyzed);
}

double FlowTracker::PreAnswerSilenceRatio() const {
  std::lock_guard lock(mu);
  uint64_t silent = 0, analyzed = 0;
  for (const Flow& f : flows) {
    silent += f.preAnsrSilent;
    analyzed += f.preAnsrAnalyzed;
  }
  return analyzed == 0 ? 0 : static_cast<double>(silent) / static_cast<double>(analyzed);
}

}  // namespace tavrel::rtp
