// Capture hand-over and decoding throughput: the per-packet cost between libpcap and the
// packet loop. The two-thread benchmarks count the CPU time of the whole process, so their
// items per second are per CPU-second of both threads and stay comparable on a busy machine.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/channel.h"
#include "capture/capture.h"
#include "capture/frame_ring.h"
#include "support/packet_builder.h"
#include "support/pcap_writer.h"

namespace tavrel::capture {
namespace {

constexpr int64_t kPerRun = 200000;

const testsupport::Frame& RTPFrame() {
  static const testsupport::Frame f = testsupport::FrameBuilder()
                                          .From("10.0.0.1", 16384)
                                          .To("10.0.0.2", 20000)
                                          .UDP(std::string(172, 'r'));
  return f;
}

packet::Packet MakeOne(int64_t i) {
  const auto& f = RTPFrame();
  packet::Metadata m;
  m.timestamp_ns = i;
  m.capture_length = m.length = static_cast<uint32_t>(f.size());
  return packet::Packet(std::vector<uint8_t>(f.begin(), f.end()), packet::kLinkEthernet, m);
}

// The reader's own work per frame: copy out of libpcap's buffer and decode.
void BM_Packet_CopyAndDecode(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(MakeOne(i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Packet_CopyAndDecode);

// The live hand-over: RTP-sized frames copied into the frame ring by a producer thread,
// published in runs of 64 as the reader does, and decoded in place by a consumer taking
// everything published.
void BM_FrameRing_HandOver(benchmark::State& state) {
  const auto& f = RTPFrame();
  for (auto _ : state) {
    FrameRing ring(packet::kLinkEthernet, 0, kDefaultSnapLen);
    std::thread producer([&] {
      for (int64_t i = 0; i < kPerRun; ++i) {
        if (!ring.WaitForRoom()) break;
        ring.Put(i, static_cast<uint32_t>(f.size()), f);
        if (i % 64 == 63) ring.Publish();
      }
      ring.Publish();
      ring.Close();
    });
    int64_t n = 0;
    FuncSink sink([&n](const packet::Packet& p) { n += p.UDPLayer() ? 1 : 0; });
    while (ring.Read(sink, FrameRing::kMaxFrames, std::chrono::milliseconds(10)) !=
           ReadResult::kEnd) {
    }
    producer.join();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kPerRun);
}
BENCHMARK(BM_FrameRing_HandOver)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The same through the general locked channel, for comparison.
void BM_Channel_HandOver(benchmark::State& state) {
  for (auto _ : state) {
    base::Channel<packet::Packet> ch(FrameRing::kMaxFrames);
    std::thread producer([&] {
      for (int64_t i = 0; i < kPerRun; ++i) ch.Send(packet::Packet());
      ch.Close();
    });
    std::vector<packet::Packet> batch;
    int64_t n = 0;
    for (;;) {
      batch.clear();
      if (!ch.ReceiveBatch(batch, FrameRing::kMaxFrames)) break;
      n += static_cast<int64_t>(batch.size());
    }
    producer.join();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kPerRun);
}
BENCHMARK(BM_Channel_HandOver)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// A whole file source: libpcap read and decode in place on the reading thread.
void BM_FileSource_Drain(benchmark::State& state) {
  static const std::string path = [] {
    testsupport::PcapWriter w;
    for (int64_t i = 0; i < kPerRun; ++i) w.Add(i * 20000000, RTPFrame());
    std::string p = testsupport::TempPath("bench.pcap");
    w.WriteFile(p);
    return p;
  }();
  for (auto _ : state) {
    auto src = NewFile(path);
    if (!src) {
      state.SkipWithError(src.error().Text().c_str());
      return;
    }
    int64_t n = 0;
    ForEachPacket(**src, [&n](const packet::Packet& p) { n += p.UDPLayer() ? 1 : 0; });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kPerRun);
}
BENCHMARK(BM_FileSource_Drain)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::capture

BENCHMARK_MAIN();
