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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "gencalls/gencalls.h"
#include "pipeline/pipeline.h"
#include "support/median_rates.h"
#include "thread_allocs.h"

namespace {

using namespace std::chrono_literals;
using tavrel::pipeline::Recorder;

// The generated captures (the same calls over IPv4 and over IPv6), made on first use and
// removed by main.
std::string g_capture_path;
std::string g_capture_path6;

// 100 calls, 20 s of media each: about 200 000 RTP packets and 600 SIP messages.
const std::string& CaptureFile(bool ipv6 = false) {
  std::string& path = ipv6 ? g_capture_path6 : g_capture_path;
  if (path.empty()) {
    const std::string p =
        "/tmp/tavrel-bench-pipeline-" + std::to_string(getpid()) + (ipv6 ? "-v6" : "") + ".pcap";
    tavrel::gencalls::Options o;
    o.calls = 100;
    o.media = 20s;
    o.spread = 2s;
    o.silent_share = 0.2;
    o.lossy_share = 0.1;
    o.ipv6 = ipv6;
    const auto sum = tavrel::gencalls::WriteCalls(o, p);
    if (!sum) {
      std::fprintf(stderr, "%s\n", sum.error().Text().c_str());
      std::remove(p.c_str());
      std::exit(1);  // NOLINT(concurrency-mt-unsafe): the fixture runs before any benchmark thread
    }
    path = p;
  }
  return path;
}

class CountingSink : public Recorder {
 public:
  tavrel::base::Status Record(const tavrel::sipmsg::Message&, std::string_view, std::string_view,
                              std::string_view, tavrel::base::TimePoint) override {
    ++sip;
    last_was_rtp = false;
    return {};
  }
  void RecordRTP(std::span<const uint8_t> payload, const tavrel::rtp::MediaAddr& dst, int64_t,
                 const tavrel::rtp::Header& h) override {
    ++rtp;
    bytes += payload.size();
    sum += dst.port + h.sequence_number;
    if (last_was_rtp) {
      rtp_path_allocs += ThreadAllocations() - allocs_at_last;
      ++rtp_pairs;
    }
    allocs_at_last = ThreadAllocations();
    last_was_rtp = true;
  }
  void Flush(tavrel::base::TimePoint, tavrel::base::TimePoint) override {}

  uint64_t sip = 0, rtp = 0, bytes = 0, sum = 0;
  uint64_t rtp_path_allocs = 0, rtp_pairs = 0, allocs_at_last = 0;
  bool last_was_rtp = false;
};

// state.range(0): 1 for the same calls over IPv6 (with IPv6 on), 0 for IPv4.
void BM_Pipeline_ReplayFile(benchmark::State& state) {
  const bool ipv6 = state.range(0) != 0;
  const std::string& path = CaptureFile(ipv6);
  tavrel::pipeline::Config cfg;
  cfg.capture_config.ipv6 = ipv6;
  uint64_t packets = 0, allocs = 0, pairs = 0;
  for (auto _ : state) {
    auto src = tavrel::capture::NewFile(path);
    if (!src) {
      state.SkipWithError(src.error().Text().c_str());
      return;
    }
    CountingSink sink;
    auto p = tavrel::pipeline::Pipeline::NewFromSource(std::move(*src), sink, cfg);
    std::stop_source stop;
    p->RunOnCaptureTime(stop.get_token());
    packets += sink.sip + sink.rtp;
    allocs += sink.rtp_path_allocs;
    pairs += sink.rtp_pairs;
    benchmark::DoNotOptimize(sink.sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["rtp_path_allocs_per_pkt"] =
      pairs == 0 ? -1.0 : static_cast<double>(allocs) / static_cast<double>(pairs);
  state.counters["rtp_pairs_checked"] = static_cast<double>(pairs);
}
BENCHMARK(BM_Pipeline_ReplayFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: libpcap reads every record and copies it into a buffer, nothing else.
void BM_Pcap_ReadCopy(benchmark::State& state) {
  const std::string& path = CaptureFile();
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

// The live path without libpcap: the frames are read from the file beforehand (not timed)
// and a feeder thread copies them into a frame ring of the capture's capacity, as the live
// reader does, while the packet loop decodes and handles them.
class RingSource : public tavrel::capture::Source {
 public:
  tavrel::capture::ReadResult Read(tavrel::capture::PacketSink& sink, size_t max,
                                   std::chrono::nanoseconds wait) override {
    return ring.Read(sink, max, wait);
  }
  tavrel::base::Result<tavrel::capture::CaptureStats> Stats() override {
    return tavrel::capture::CaptureStats{};
  }
  void Close() override { ring.Close(); }
  int LinkType() const override { return tavrel::packet::kLinkEthernet; }
  tavrel::capture::FrameRing ring{tavrel::packet::kLinkEthernet, 0,
                                  tavrel::capture::kDefaultSnapLen};
};

void BM_PacketLoop_Drain(benchmark::State& state) {
  struct Frame {
    std::vector<uint8_t> bytes;
    int64_t ns;
  };
  std::vector<Frame> frames;
  {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* h = pcap_open_offline_with_tstamp_precision(CaptureFile().c_str(),
                                                        PCAP_TSTAMP_PRECISION_NANO, err);
    if (h == nullptr) {
      state.SkipWithError(err);
      return;
    }
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(h, &hdr, &data) == 1) {
      frames.push_back(
          {{data, data + hdr->caplen}, int64_t{hdr->ts.tv_sec} * 1'000'000'000 + hdr->ts.tv_usec});
    }
    pcap_close(h);
  }
  uint64_t packets = 0, allocs = 0, pairs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto src = std::make_unique<RingSource>();
    RingSource* q = src.get();
    CountingSink sink;
    auto p =
        tavrel::pipeline::Pipeline::NewFromSource(std::move(src), sink, tavrel::pipeline::Config{});
    std::stop_source stop;
    state.ResumeTiming();
    std::thread feeder([&] {
      for (size_t i = 0; i < frames.size(); ++i) {
        if (!q->ring.WaitForRoom()) break;
        q->ring.Put(frames[i].ns, static_cast<uint32_t>(frames[i].bytes.size()), frames[i].bytes);
        if (i % 64 == 63) q->ring.Publish();
      }
      q->ring.Publish();
      q->ring.Close();
    });
    p->RunOnCaptureTime(stop.get_token());
    feeder.join();
    packets += sink.sip + sink.rtp;
    allocs += sink.rtp_path_allocs;
    pairs += sink.rtp_pairs;
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["rtp_path_allocs_per_pkt"] =
      pairs == 0 ? -1.0 : static_cast<double>(allocs) / static_cast<double>(pairs);
}
BENCHMARK(BM_PacketLoop_Drain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tavrel::bench::MedianRates rates;
  tavrel::bench::RunRepeated(argc, argv, 7, rates);
  const double pipeline = rates.Rate("BM_Pipeline_ReplayFile", "0");
  const double pipeline6 = rates.Rate("BM_Pipeline_ReplayFile", "1");
  const double bare = rates.Rate("BM_Pcap_ReadCopy");
  if (pipeline != 0 && bare != 0) {
    std::printf("pipeline %.2f M packets/s, bare read-and-copy %.2f M packets/s, ratio %.1f %%\n",
                pipeline / 1e6, bare / 1e6, 100.0 * pipeline / bare);
  }
  if (pipeline != 0 && pipeline6 != 0) {
    std::printf("pipeline over IPv6 %.2f M packets/s, %.1f %% of the same calls over IPv4\n",
                pipeline6 / 1e6, 100.0 * pipeline6 / pipeline);
  }
  for (const std::string* p : {&g_capture_path, &g_capture_path6}) {
    if (!p->empty()) std::remove(p->c_str());
  }
  return 0;
}
