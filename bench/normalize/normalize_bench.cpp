// Cost of labelling one SIP party (done twice per SIP message: From and To hosts).
#include <benchmark/benchmark.h>

#include <string>

#include "normalize/normalize.h"

namespace {

void BM_Host_Name(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::normalize::Host("pbx1.sip.example.co.uk"));
}
BENCHMARK(BM_Host_Name);

void BM_Host_IPv4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::normalize::Host("192.0.2.10"));
}
BENCHMARK(BM_Host_IPv4);

void BM_Host_BracketedIPv6(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::normalize::Host("[2001:DB8:0:0::1]"));
}
BENCHMARK(BM_Host_BracketedIPv6);

}  // namespace

BENCHMARK_MAIN();
