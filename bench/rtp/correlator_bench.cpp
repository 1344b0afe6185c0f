// Per-packet cost of the correlator: record() for G.711 to a registered address, metric updates
// included, and for a packet to an address no call announced; to IPv4 and to IPv6 addresses.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "correlator.h"
#include "metrics/metrics.h"

namespace tavrel::calls {
namespace {

using metrics::RTPCollector;

constexpr int kCalls = 1000;  // registered calls, two addresses each

std::string AddrText(int call, int side) {
  return "10.20." + std::to_string(call / 250) + "." + std::to_string(call % 250) + ":" +
         std::to_string(20000 + 2 * side);
}

// The same endpoints in IPv6, canonical text.
std::string AddrText6(int call, int side) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", call + 1);
  return "[2001:db8:20::" + std::string(hex) + "]:" + std::to_string(20000 + 2 * side);
}

struct Fixture {
  RTPCollector m;
  std::unique_ptr<RTPCorrelator> corr = NewRTPCorrelator(m);

  explicit Fixture(bool ipv6) {
    for (int c = 0; c < kCalls; ++c) {
      store::PortsNewMsg msg;
      msg.call_id = "bench-call-" + std::to_string(c) + "@pbx.example.com";
      msg.addrs = ipv6 ? std::vector<std::string>{AddrText6(c, 0), AddrText6(c, 1)}
                       : std::vector<std::string>{AddrText(c, 0), AddrText(c, 1)};
      msg.src_ip = "192.0.2.10";
      msg.dst_ip = "192.0.2.20";
      msg.from_domain = "example.com";
      msg.to_domain = "example.net";
      msg.pt_map = {{0, {"PCMU", 8000}}, {8, {"PCMA", 8000}}, {101, {"telephone-event", 8000}}};
      corr->HandlePortsNew(msg);
    }
  }
};

std::vector<uint8_t> SpeechLike() {
  std::vector<uint8_t> p(160);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
  return p;
}

void RunRecord(benchmark::State& state, uint8_t pt, const std::string& dst_text,
               const std::vector<uint8_t>& payload = SpeechLike()) {
  const rtp::MediaAddr dst = *rtp::MediaAddr::FromText(dst_text);
  Fixture f(dst.v6);
  rtp::Header h;
  h.version = 2;
  h.payload_type = pt;
  h.ssrc = 0xCAFE;
  h.payload_len = 160;
  int64_t now = 1'700'000'000'000'000'000;
  f.corr->AttachPacketThread();  // as the packet loop runs it: no lock per packet
  for (auto _ : state) {
    ++h.sequence_number;
    h.timestamp += 160;
    now += 20'000'000;
    f.corr->Record(payload, dst, now, h);
  }
  f.corr->DetachPacketThread();
}

void BM_Correlator_RecordPCMU(benchmark::State& state) {
  RunRecord(state, 0, AddrText(kCalls / 2, 0));
}
void BM_Correlator_RecordPCMA(benchmark::State& state) {
  RunRecord(state, 8, AddrText(kCalls / 2, 1));
}
// Silent packets: the whole payload is summed and the silent-packet counter moves too.
void BM_Correlator_RecordPCMUSilent(benchmark::State& state) {
  RunRecord(state, 0, AddrText(kCalls / 2, 0), std::vector<uint8_t>(160, 0xFF));
}
void BM_Correlator_RecordUnregistered(benchmark::State& state) {
  RunRecord(state, 0, "198.51.100.7:30000");
}

void BM_Correlator_RecordPCMUIPv6(benchmark::State& state) {
  RunRecord(state, 0, AddrText6(kCalls / 2, 0));
}
void BM_Correlator_RecordUnregisteredIPv6(benchmark::State& state) {
  RunRecord(state, 0, "[2001:db8:99::7]:30000");
}

BENCHMARK(BM_Correlator_RecordPCMU);
BENCHMARK(BM_Correlator_RecordPCMUIPv6);
BENCHMARK(BM_Correlator_RecordUnregisteredIPv6);
BENCHMARK(BM_Correlator_RecordPCMA);
BENCHMARK(BM_Correlator_RecordPCMUSilent);
BENCHMARK(BM_Correlator_RecordUnregistered);

}  // namespace
}  // namespace tavrel::calls
