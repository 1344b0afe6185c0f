// Parse cost of typical SIP messages and of the refusal of non-SIP datagrams, with the number of
// heap allocations per call (counted by replacing the global operator new).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "alloc_counter.h"
#include "sip_samples.h"
#include "sipmsg/message.h"

namespace tavrel::sipmsg {
namespace {

// Runs fn once per iteration and reports the average growth of the allocation counter, for example
// 5000 allocations over 1000 iterations as 5. The counter covers the whole program, so inputs and
// labels have to be built before Run is called, or their strings would be counted too.
template <typename Fn>
void Run(benchmark::State& state, Fn&& fn) {
  const std::int64_t before = AllocationCount();
  for (auto _ : state) fn();
  const std::int64_t allocs = AllocationCount() - before;
  // The division comes after the loop because the iteration count is final only then.
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

void BM_Parse_InviteWithSDP(benchmark::State& state) {
  const std::string data = samples::Invite();
  state.SetLabel(std::to_string(data.size()) + " bytes");
  Run(state, [&] {
    auto m = Parse(data);
    benchmark::DoNotOptimize(m);
  });
}
BENCHMARK(BM_Parse_InviteWithSDP);

void BM_Parse_OkNoBody(benchmark::State& state) {
  const std::string data = samples::OKNoBody();
  state.SetLabel(std::to_string(data.size()) + " bytes");
  Run(state, [&] {
    auto m = Parse(data);
    benchmark::DoNotOptimize(m);
  });
}
BENCHMARK(BM_Parse_OkNoBody);

// A 172-byte RTP datagram: 12-byte header, 160 bytes of PCMA.
std::string RTPDatagram() {
  // The explicit length is needed because the fifth byte is zero: built from the bare literal, the
  // string would end after four bytes.
  std::string d = std::string("\x80\x08\x1f\x40\x00\x01\xf4\x00\x12\x34\x56\x78", 12);
  d.append(160, '\xd5');
  return d;
}

// The fixed seed gives the same bytes in every run, so times can be compared between runs. Each
// generator output supplies one byte, its low eight bits.
std::string RandomBytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string d(n, '\0');
  for (char& c : d) c = static_cast<char>(rng());
  return d;
}

// Measures the whole Parse call on a datagram that is not SIP; BM_MaybeSIP_RTP gives the cost of
// the pre-check alone on the same bytes.
void BM_Parse_RefuseRTP(benchmark::State& state) {
  const std::string data = RTPDatagram();
  Run(state, [&] {
    auto m = Parse(data);
    benchmark::DoNotOptimize(m);
  });
}
BENCHMARK(BM_Parse_RefuseRTP);

void BM_Parse_RefuseRandom(benchmark::State& state) {
  const std::string data = RandomBytes(1400);
  Run(state, [&] {
    auto m = Parse(data);
    benchmark::DoNotOptimize(m);
  });
}
BENCHMARK(BM_Parse_RefuseRandom);

void BM_MaybeSIP_RTP(benchmark::State& state) {
  const std::string data = RTPDatagram();
  Run(state, [&] { benchmark::DoNotOptimize(MaybeSIP(data)); });
}
BENCHMARK(BM_MaybeSIP_RTP);

// Uses the same 1400 bytes as BM_Parse_RefuseRandom, so the two figures can be set side by side.
void BM_MaybeSIP_Random(benchmark::State& state) {
  const std::string data = RandomBytes(1400);
  Run(state, [&] { benchmark::DoNotOptimize(MaybeSIP(data)); });
}
BENCHMARK(BM_MaybeSIP_Random);

}  // namespace
}  // namespace tavrel::sipmsg

BENCHMARK_MAIN();
