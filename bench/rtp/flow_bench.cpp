// Per-packet cost of the flow and audio side: UpdateAudio on a 20 ms G.711 packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "audio.h"
#include "rtp/flow.h"

namespace tavrel::rtp {
namespace {

// Steps through the byte range by 37 modulo 256, which is odd, so the 160 bytes all differ (11,
// 48, 85, and at index 7 270 wraps to 14) and are the same in every run.
std::vector<uint8_t> SpeechLike() {
  std::vector<uint8_t> p(160);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
  return p;
}

// Low-level noise just under the silence threshold: every sample has to be summed.
std::vector<uint8_t> Quiet() {
  return std::vector<uint8_t>(160, 0xE5);
}

// Plays one steady stream into one tracker: the SSRC stays fixed while sequence number, RTP
// timestamp and arrival time advance together. 160 samples at 8000 Hz are 20 ms, which is the
// 20,000,000 ns added to now; changing one step without the other would feed the tracker a
// drifting stream.
void RunUpdateAudio(benchmark::State& state, const char* codec,
                    const std::vector<uint8_t>& payload) {
  FlowTracker ft;
  Header h;
  h.version = 2;
  h.ssrc = 0x1234;
  int64_t now = 1'700'000'000'000'000'000;
  for (auto _ : state) {
    ++h.sequence_number;
    h.timestamp += 160;
    now += 20'000'000;
    benchmark::DoNotOptimize(ft.UpdateAudio(payload, now, 8000, codec, 0, h));
  }
}

void BM_FlowTracker_UpdateAudioPCMU(benchmark::State& state) {
  RunUpdateAudio(state, "PCMU", SpeechLike());
}
void BM_FlowTracker_UpdateAudioPCMA(benchmark::State& state) {
  RunUpdateAudio(state, "PCMA", SpeechLike());
}
void BM_FlowTracker_UpdateAudioPCMUQuiet(benchmark::State& state) {
  RunUpdateAudio(state, "PCMU", Quiet());
}
// Same bytes as the PCMU case under another codec name, so the gap between the two times comes
// from how the codec is handled.
void BM_FlowTracker_UpdateAudioG729(benchmark::State& state) {
  RunUpdateAudio(state, "G729", SpeechLike());
}

// Calls the analysis without a FlowTracker; set against the UpdateAudio figure for the same
// payload, it shows what the per-flow bookkeeping adds.
void BM_G711_AnalyzeAudioSpeech(benchmark::State& state) {
  const std::vector<uint8_t> payload = SpeechLike();
  for (auto _ : state) benchmark::DoNotOptimize(AnalyzeAudio("PCMU", payload));
}
void BM_G711_AnalyzeAudioQuiet(benchmark::State& state) {
  const std::vector<uint8_t> payload = Quiet();
  for (auto _ : state) benchmark::DoNotOptimize(AnalyzeAudio("PCMU", payload));
}

BENCHMARK(BM_FlowTracker_UpdateAudioPCMU);
BENCHMARK(BM_FlowTracker_UpdateAudioPCMA);
BENCHMARK(BM_FlowTracker_UpdateAudioPCMUQuiet);
BENCHMARK(BM_FlowTracker_UpdateAudioG729);
BENCHMARK(BM_G711_AnalyzeAudioSpeech);
BENCHMARK(BM_G711_AnalyzeAudioQuiet);

}  // namespace
}  // namespace tavrel::rtp

BENCHMARK_MAIN();
