// tavrel-replay's throughput over generated RTP-heavy captures (G.711 in both directions) of
// 100, 1 000, 2 000 and 10 000 concurrent calls, beside the bare libpcap read rate of the same
// file. Each call signals between addresses of its own, so each brings label sets (series) of
// its own; the 10 000 calls are also played as an SBC sees them, with the SIP of every call
// between 20 hosts on each side, so that the figure shows the media path rather than series
// creation. Those captures set up every call within one second and give it two seconds of
// media, so call set-up and end weigh some fifty times more per packet than on a real SBC,
// where a call lasts minutes; the 10 000 calls between 20 hosts are also played with ten
// seconds of media (2.3 GB, written to /tmp), which shows the steady state. The ratio of the
// two medians for each shape is printed at the end: it is what the packet loop costs over
// reading the file, and stays comparable on a busy machine.
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include <benchmark/benchmark.h>

#include "gencalls/gencalls.h"
#include "replay.h"
#include "support/median_rates.h"

namespace tavrel::replay {
namespace {

using namespace std::chrono_literals;

// Sizes of the generated captures. Every call's media outlasts the spread of the call starts,
// so all calls of a capture are active together; media time is chosen so that each file holds
// one to two million packets, but for the steady-state shape (ten million).
struct Shape {
  int calls;
  int peers;       // SIP hosts per side; 0: each call its own
  int media_secs;  // of each call
};
constexpr Shape kShapes[] = {{100, 0, 100}, {1000, 0, 10},  {2000, 0, 5},
                             {10000, 0, 2}, {10000, 20, 2}, {10000, 20, 10}};

// The captures generated so far, by shape; removed at exit.
std::map<std::tuple<int, int, int>, std::string>& Paths() {
  static std::map<std::tuple<int, int, int>, std::string> paths;
  return paths;
}

// Generated once per process and shape.
const std::string& CapturePath(const benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0)), peers = static_cast<int>(state.range(1)),
            media = static_cast<int>(state.range(2));
  auto& paths = Paths();
  if (const auto it = paths.find({calls, peers, media}); it != paths.end()) return it->second;
  gencalls::Options o;
  o.calls = calls;
  o.peers = peers;
  o.media = std::chrono::seconds(media);
  o.spread = 1s;
  o.silent_share = 0.1;
  o.lossy_share = 0.1;
  const std::string p = "/tmp/tavrel-bench-replay-" + std::to_string(getpid()) + "-" +
                        std::to_string(calls) + "-" + std::to_string(peers) + "-" +
                        std::to_string(media) + ".pcap";
  if (auto s = gencalls::WriteCalls(o, p); !s) {
    std::fprintf(stderr, "gencalls: %s\n", s.error().Text().c_str());
    std::abort();
  }
  return paths.emplace(std::tuple{calls, peers, media}, p).first->second;
}

void AddShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"calls", "peers", "media_s"});
  for (const Shape& s : kShapes) b->Args({s.calls, s.peers, s.media_secs});
}

// Every record read with pcap_next_ex and nothing else.
void BM_Libpcap_ReadFile(benchmark::State& state) {
  const std::string& path = CapturePath(state);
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
BENCHMARK(BM_Libpcap_ReadFile)->Apply(AddShapes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole replay as tavrel-replay runs it, RTP range covering the generated media.
void BM_Replay_File(benchmark::State& state) {
  const std::string& path = CapturePath(state);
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
BENCHMARK(BM_Replay_File)->Apply(AddShapes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavrel::replay

int main(int argc, char** argv) {
  tavrel::bench::MedianRates rates;
  tavrel::bench::RunRepeated(argc, argv, 5, rates);
  for (const auto& shape : tavrel::replay::kShapes) {
    const std::string args = "calls:" + std::to_string(shape.calls) +
                             "/peers:" + std::to_string(shape.peers) +
                             "/media_s:" + std::to_string(shape.media_secs);
    const double replay = rates.Rate("BM_Replay_File", args);
    const double bare = rates.Rate("BM_Libpcap_ReadFile", args);
    if (replay == 0 || bare == 0) continue;
    const std::string sip =
        shape.peers == 0 ? "" : ", SIP between " + std::to_string(shape.peers) + " peers";
    std::printf(
        "%d calls%s, %d s media: replay %.2f M packets/s, bare read %.2f M packets/s, ratio "
        "%.1f %%\n",
        shape.calls, sip.c_str(), shape.media_secs, replay / 1e6, bare / 1e6,
        100.0 * replay / bare);
  }
  for (const auto& [calls, path] : tavrel::replay::Paths()) std::remove(path.c_str());
  return 0;
}
