// Store operations per second: the in-memory store against a redis-server on loopback that
// the benchmark starts itself.
#include <benchmark/benchmark.h>

#include "redis_server.h"
#include "store/memory_store.h"
#include "store/redis_store.h"

namespace tavrel::store {
namespace {

// Long against a benchmark run, so that entries do not expire while they are being measured.
constexpr auto kTTL = std::chrono::hours(2);

// The function-local statics start the server on the first call and share it between benchmarks; a
// run with only the in-memory store never gets here.
testing::RedisServer& Server() {
  static testing::RedisServer s;
  static const bool started = s.Start();
  (void)started;
  return s;
}

std::unique_ptr<Store> MakeStore(bool redis) {
  if (!redis) return std::make_unique<MemoryStore>(base::SystemClock());
  RedisOptions o;
  o.addr = Server().Addr();
  return NewRedis(std::move(o));
}

dialog::Dialog SampleDialog() {
  dialog::Dialog d;
  d.call_id = "bench-call@10.0.0.1";
  d.from_tag = "a1b2c3";
  d.from_host = "pbx.example.com";
  d.to_host = "carrier.example.net";
  d.invite_at = base::SystemClock().Now();
  d.updated_at = d.invite_at;
  return d;
}

void BM_Store_SetMediaCallID(benchmark::State& state) {
  auto s = MakeStore(state.range(0) != 0);
  int i = 0;
  for (auto _ : state) {
    auto r = s->SetMediaCallID("10.0.0." + std::to_string(i % 200) + ":4000", "call", kTTL);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Store_GetDialog(benchmark::State& state) {
  auto s = MakeStore(state.range(0) != 0);
  // Stored once before the loop, so the iterations only read, and with the same key each time.
  const auto d = SampleDialog();
  (void)s->SetDialog(d, kTTL);
  for (auto _ : state) {
    auto r = s->GetDialog(d.call_id);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Arg 0: in-memory store; 1: Redis on loopback.
BENCHMARK(BM_Store_SetMediaCallID)->Arg(0)->Arg(1)->UseRealTime();
// Real time, because waiting for the Redis reply uses no CPU time in this thread and would
// otherwise be missing from the rate.
BENCHMARK(BM_Store_GetDialog)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace tavrel::store

BENCHMARK_MAIN();
