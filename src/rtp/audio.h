// Silence analysis of RTP audio payloads by encoding name.
//
// Only G.711 (PCMU, PCMA) is decoded; comfort noise counts as analysed and silent; every other
// encoding is not analysed. Encoding names match after upper-casing, so "pcmu" is PCMU. Pure
// functions; safe on any thread. The per-flow silence counters live in FlowTracker (flow.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavrel::rtp {

// True when name, upper-cased, equals upper (which must be upper-case ASCII). Upper-casing is
// Unicode's: besides a-z, 'ı' (U+0131) becomes 'I' and 'ſ' (U+017F) becomes 'S'.
bool UpperEquals(std::string_view name, std::string_view upper);

struct AudioVerdict {
  bool silent = false;
  bool analyzed = false;
};

// PCMA/PCMU: analysed, silent by AnalyzeG711; CN/COMFORT-NOISE: analysed and silent; any other
// name: neither.
AudioVerdict AnalyzeAudio(std::string_view name, std::span<const uint8_t> payload);

// Silence of one G.711 payload: A-law when name is "PCMA" without regard to case, μ-law
// otherwise.
bool AnalyzeG711(std::string_view name, std::span<const uint8_t> payload);

}  // namespace tavrel::rtp
