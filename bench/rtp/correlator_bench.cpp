// Per-packet cost of the correlator: record() for G.711 to a registered address, metric updates
// included, and for a packet to an address no call announced.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/correlator.h"
#include "metrics/metrics.h"

namespace tavrel::metrics {
namespace {

constexpr int kCalls = 1000;  // registered calls, two addresses each

std::string addrText(int call, int side) {
  return "10.20." + std::to_string(call / 250) + "." + std::to_string(call % 250) + ":" +
         std::to_string(20000 + 2 * side);
}

struct Fixture {
  RTPCollector m;
  std::unique_ptr<rtpCorrelator> corr = newRTPCorrelator(m, nullptr);

  Fixture() {
    for (int c = 0; c < kCalls; ++c) {
      store::PortsNewMsg msg;
      msg.CallID = "bench-call-" + std::to_string(c) + "@pbx.example.com";
      msg.Addrs = {addrText(c, 0), addrText(c, 1)};
      msg.SrcIP = "192.0.2.10";
      msg.DstIP = "192.0.2.20";
      msg.FromDomain = "example.com";
      msg.ToDomain = "example.net";
      msg.PTMap = {{0, {"PCMU", 8000}}, {8, {"PCMA", 8000}}, {101, {"telephone-event", 8000}}};
      corr->handlePortsNew(msg);
    }
  }
};

std::vector<uint8_t> speechLike() {
  std::vector<uint8_t> p(160);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
  return p;
}

void runRecord(benchmark::State& state, uint8_t pt, const std::string& dstText,
               const std::vector<uint8_t>& payload = speechLike()) {
  Fixture f;
  const rtp::MediaAddr dst = *rtp::MediaAddr::fromText(dstText);
  rtp::Header h;
  h.Version = 2;
  h.PayloadType = pt;
  h.SSRC = 0xCAFE;
  h.PayloadLen = 160;
  int64_t now = 1'700'000'000'000'000'000;
  for (auto _ : state) {
    ++h.SequenceNumber;
    h.Timestamp += 160;
    now += 20'000'000;
    f.corr->record(payload, dst, now, h);
  }
}

void BM_Correlator_RecordPCMU(benchmark::State& state) {
  runRecord(state, 0, addrText(kCalls / 2, 0));
}
void BM_Correlator_RecordPCMA(benchmark::State& state) {
  runRecord(state, 8, addrText(kCalls / 2, 1));
}
// Silent packets: the whole payload is summed and the silent-packet counter moves too.
void BM_Correlator_RecordPCMUSilent(benchmark::State& state) {
  runRecord(state, 0, addrText(kCalls / 2, 0), std::vector<uint8_t>(160, 0xFF));
}
void BM_Correlator_RecordUnregistered(benchmark::State& state) {
  runRecord(state, 0, "198.51.100.7:30000");
}

BENCHMARK(BM_Correlator_RecordPCMU);
BENCHMARK(BM_Correlator_RecordPCMA);
BENCHMARK(BM_Correlator_RecordPCMUSilent);
BENCHMARK(BM_Correlator_RecordUnregistered);

}  // namespace
}  // namespace tavrel::metrics
