// tavrel-replay's throughput over a generated RTP-heavy capture (1000 concurrent calls with
// G.711 in both directions), beside the bare libpcap read rate of the same file.
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "gencalls/gencalls.h"
#include "replay.h"

namespace tavrel::replay {
namespace {

using namespace std::chrono_literals;

// Generated once per process: 1000 calls of 10 s media started within 1 s, so all are active
// together; about 1 million packets.
const std::string& CapturePath() {
  static const std::string path = [] {
    std::string p = "/tmp/tavrel-bench-replay-" + std::to_string(getpid()) + ".pcap";
    gencalls::Options o;
    o.calls = 1000;
    o.media = 10s;
    o.spread = 1s;
    o.silent_share = 0.1;
    o.lossy_share = 0.1;
    if (auto s = gencalls::WriteCalls(o, p); !s) {
      std::fprintf(stderr, "gencalls: %s\n", s.error().Text().c_str());
      std::abort();
    }
    std::atexit([] { ::unlink(CapturePath().c_str()); });
    return p;
  }();
  return path;
}

// Every record read with pcap_next_ex and nothing else.
void BM_Libpcap_ReadFile(benchmark::State& state) {
  const std::string& path = CapturePath();
  uint64_t packets = 0;
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
    if (!p) {
      state.SkipWithError(err);
      return;
    }
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &h, &data) == 1) {
      benchmark::DoNotOptimize(data);
      ++packets;
    }
    pcap_close(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_Libpcap_ReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole replay as tavrel-replay runs it, RTP range covering the generated media.
void BM_Replay_File(benchmark::State& state) {
  const std::string& path = CapturePath();
  Options o;
  o.capture.rtp_port_range = {16384, 49152};
  o.metrics.collectors_given = true;
  o.node_id = "bench";
  o.evict_at_end = true;
  uint64_t packets = 0;
  for (auto _ : state) {
    auto s = Replay(o, {path});
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    packets += s->packets;
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_Replay_File)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavrel::replay

BENCHMARK_MAIN();
