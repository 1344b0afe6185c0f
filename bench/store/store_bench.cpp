// Store operations per second: the in-memory store against a redis-server on loopback that
// the benchmark starts itself.
#include <benchmark/benchmark.h>

#include "redis_server.h"
#include "store/memory_store.h"
#include "store/redis_store.h"

namespace tavrel::store {
namespace {

constexpr auto kTTL = std::chrono::hours(2);

testing::RedisServer& server() {
  static testing::RedisServer s;
  static const bool started = s.start();
  (void)started;
  return s;
}

std::unique_ptr<Store> makeStore(bool redis) {
  if (!redis) return std::make_unique<MemoryStore>(base::systemClock());
  RedisOptions o;
  o.addr = server().addr();
  return NewRedis(std::move(o));
}

dialog::Dialog sampleDialog() {
  dialog::Dialog d;
  d.CallID = "bench-call@10.0.0.1";
  d.FromTag = "a1b2c3";
  d.FromHost = "pbx.example.com";
  d.ToHost = "carrier.example.net";
  d.InviteAt = base::systemClock().now();
  d.UpdatedAt = d.InviteAt;
  return d;
}

void BM_Store_SetMediaCallID(benchmark::State& state) {
  auto s = makeStore(state.range(0) != 0);
  int i = 0;
  for (auto _ : state) {
    auto r = s->SetMediaCallID("10.0.0." + std::to_string(i % 200) + ":4000", "call", kTTL);
    if (!r) state.SkipWithError(r.error().text().c_str());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Store_GetDialog(benchmark::State& state) {
  auto s = makeStore(state.range(0) != 0);
  const auto d = sampleDialog();
  (void)s->SetDialog(d, kTTL);
  for (auto _ : state) {
    auto r = s->GetDialog(d.CallID);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Arg 0: in-memory store; 1: Redis on loopback.
BENCHMARK(BM_Store_SetMediaCallID)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Store_GetDialog)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace tavrel::store

BENCHMARK_MAIN();
