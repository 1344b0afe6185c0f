// Throughput of the whole packet pipeline over a generated, RTP-heavy capture file, beside a
// bare libpcap read-and-copy loop over the same file, and the heap allocations the packet
// thread makes per RTP packet.
//
// The sink only counts. It also measures, with a counting operator new, the allocations the
// packet thread makes between two RTP packets handed on in a row: that is the UDP/RTP path
// (defragmenter, UDP decode, SIP refusal, RTP parse, hand-over) after warm-up, and must be 0.
// At the end the ratio of the median rates is printed.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "gencalls/gencalls.h"
#include "pipeline/pipeline.h"
#include "thread_allocs.h"

namespace {

using namespace std::chrono_literals;
using tavrel::pipeline::Recorder;

// 100 calls, 20 s of media each: about 200 000 RTP packets and 600 SIP messages.
const std::string& captureFile() {
  static const std::string path = [] {
    std::string p = "/tmp/tavrel-bench-pipeline-" + std::to_string(getpid()) + ".pcap";
    tavrel::gencalls::Options o;
    o.calls = 100;
    o.media = 20s;
    o.spread = 2s;
    o.silentShare = 0.2;
    o.lossyShare = 0.1;
    const auto sum = tavrel::gencalls::WriteCalls(o, p);
    if (!sum) {
      std::fprintf(stderr, "%s\n", sum.error().text().c_str());
      std::exit(1);
    }
    std::atexit([] { std::remove(captureFile().c_str()); });
    return p;
  }();
  return path;
}

class CountingSink : public Recorder {
 public:
  tavrel::base::Status Record(const tavrel::sipmsg::Message&, std::string_view, std::string_view,
                              std::string_view) override {
    ++sip;
    lastWasRTP = false;
    return {};
  }
  void RecordRTP(std::span<const uint8_t> payload, const tavrel::rtp::MediaAddr& dst, int64_t,
                 const tavrel::rtp::Header& h) override {
    ++rtp;
    bytes += payload.size();
    sum += dst.port + h.SequenceNumber;
    if (lastWasRTP) {
      rtpPathAllocs += threadAllocations() - allocsAtLast;
      ++rtpPairs;
    }
    allocsAtLast = threadAllocations();
    lastWasRTP = true;
  }
  void Flush(tavrel::base::TimePoint) override {}

  uint64_t sip = 0, rtp = 0, bytes = 0, sum = 0;
  uint64_t rtpPathAllocs = 0, rtpPairs = 0, allocsAtLast = 0;
  bool lastWasRTP = false;
};

void BM_Pipeline_ReplayFile(benchmark::State& state) {
  const std::string& path = captureFile();
  uint64_t packets = 0, allocs = 0, pairs = 0;
  for (auto _ : state) {
    auto src = tavrel::capture::NewFile(path);
    if (!src) {
      state.SkipWithError(src.error().text().c_str());
      return;
    }
    CountingSink sink;
    auto p = tavrel::pipeline::Pipeline::newFromSource(std::move(*src), sink,
                                                       tavrel::pipeline::Config{});
    std::stop_source stop;
    p->RunOnCaptureTime(stop.get_token());
    packets += sink.sip + sink.rtp;
    allocs += sink.rtpPathAllocs;
    pairs += sink.rtpPairs;
    benchmark::DoNotOptimize(sink.sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["rtp_path_allocs_per_pkt"] =
      pairs == 0 ? -1.0 : static_cast<double>(allocs) / static_cast<double>(pairs);
  state.counters["rtp_pairs_checked"] = static_cast<double>(pairs);
}
BENCHMARK(BM_Pipeline_ReplayFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: libpcap reads every record and copies it into a buffer, nothing else.
void BM_Pcap_ReadCopy(benchmark::State& state) {
  const std::string& path = captureFile();
  uint64_t packets = 0;
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* h =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
    if (h == nullptr) {
      state.SkipWithError(err);
      return;
    }
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(h, &hdr, &data) == 1) {
      buf.assign(data, data + hdr->caplen);
      benchmark::DoNotOptimize(buf.data());
      ++packets;
    }
    pcap_close(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_Pcap_ReadCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the runs as usual and remembers each benchmark's packet rate (the median when
// repeated) to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.run_type == Run::RT_Aggregate || !rates_.count(name)) rates_[name] = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto p = rates_.find("BM_Pipeline_ReplayFile");
    const auto b = rates_.find("BM_Pcap_ReadCopy");
    if (p == rates_.end() || b == rates_.end() || b->second == 0) return;
    std::printf("pipeline %.2f M packets/s, bare read-and-copy %.2f M packets/s, ratio %.1f %%\n",
                p->second / 1e6, b->second / 1e6, 100.0 * p->second / b->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
