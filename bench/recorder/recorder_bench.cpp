// The call recorder's costs: a SIP call from INVITE to the 200 of its BYE, a call with media from
// a known or a new caller, one RTP packet of an attributed call among many active ones, and the
// memory each active call holds.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "calls/recorder.h"
#include "metrics/metrics.h"
#include "store/memory_store.h"

namespace tavrel::calls {
namespace {

using metrics::Metrics;
using metrics::New;
using metrics::Options;

using namespace std::chrono_literals;

std::shared_ptr<Metrics> NewMetrics() {
  Options o;
  o.exclude_exporter_metrics = true;
  o.collectors_given = true;
  return New("bench", "bench", o);
}

sipmsg::Message SIP(sipmsg::Kind kind, std::string call_id) {
  static const std::string kFromHost = "pbx1.example.com", kToHost = "192.0.2.7", kTag = "t";
  sipmsg::Message m;
  m.kind = kind;
  m.call_id = std::move(call_id);
  m.from.host = kFromHost;
  m.from_tag = kTag;
  m.to.host = kToHost;
  m.to_tag = kTag;
  return m;
}

// Call i offers 10.<i>:40000+2i and answers 10.<i>:50000+2i (addresses unique per call, labels
// the same for all, so the series are shared and only per-call state grows).
std::string SDPBody(uint32_t ip, uint16_t port) {
  char text[256];
  std::snprintf(text, sizeof(text),
                "v=0\r\no=- 1 1 IN IP4 %u.%u.%u.%u\r\ns=-\r\nc=IN IP4 %u.%u.%u.%u\r\nt=0 0\r\n"
                "m=audio %u RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n"
                "a=rtpmap:101 telephone-event/8000\r\n",
                ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, ip >> 24, (ip >> 16) & 255,
                (ip >> 8) & 255, ip & 255, unsigned{port});
  return text;
}

constexpr uint32_t kOfferBase = 0x0A000000;
constexpr uint32_t kAnswerBase = 0x0B000000;

void StartCall(Recorder& r, int i, const std::string& caller = "10.0.0.1") {
  const std::string id = "call-" + std::to_string(i) + "@bench.example.com";
  auto inv = SIP(sipmsg::kKindRequest, id);
  inv.to_tag.clear();  // the INVITE that opens the call
  inv.method = "INVITE";
  inv.cseq_method = "INVITE";
  inv.content_type = "application/sdp";
  inv.body = SDPBody(kOfferBase + static_cast<uint32_t>(i), 40000);
  (void)r.Record(inv, "udp", caller, "10.0.0.2", base::TimePoint{});
  auto ok = SIP(sipmsg::kKindResponse, id);
  ok.status_code = 200;
  ok.cseq_method = "INVITE";
  ok.content_type = "application/sdp";
  ok.body = SDPBody(kAnswerBase + static_cast<uint32_t>(i), 50000);
  (void)r.Record(ok, "udp", "10.0.0.2", caller, base::TimePoint{});
}

void EndCall(Recorder& r, int i, const std::string& caller = "10.0.0.1") {
  const std::string id = "call-" + std::to_string(i) + "@bench.example.com";
  auto bye = SIP(sipmsg::kKindRequest, id);
  bye.method = "BYE";
  bye.cseq_method = "BYE";
  (void)r.Record(bye, "udp", caller, "10.0.0.2", base::TimePoint{});
  auto ok = SIP(sipmsg::kKindResponse, id);
  ok.status_code = 200;
  ok.cseq_method = "BYE";
  (void)r.Record(ok, "udp", "10.0.0.2", caller, base::TimePoint{});
}

rtp::Header Header(uint16_t seq, uint32_t ssrc) {
  rtp::Header h;
  h.version = 2;
  h.payload_type = 8;
  h.sequence_number = seq;
  h.timestamp = uint32_t{seq} * 160;
  h.ssrc = ssrc;
  h.payload_len = 160;
  return h;
}

// Both directions of call i, n packets each.
void Media(Recorder& r, int i, int n, int64_t& now_ns) {
  static const std::vector<uint8_t> payload(160, 0x55);
  for (int k = 0; k < n; ++k) {
    now_ns += 20'000'000;
    const auto seq = static_cast<uint16_t>(k);
    r.RecordRTP(payload, rtp::MediaAddr{kAnswerBase + static_cast<uint32_t>(i), 50000}, now_ns,
                Header(seq, 1000 + static_cast<uint32_t>(i)));
    r.RecordRTP(payload, rtp::MediaAddr{kOfferBase + static_cast<uint32_t>(i), 40000}, now_ns,
                Header(seq, 900000 + static_cast<uint32_t>(i)));
  }
}

int64_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// One whole call with SDP on both sides and no media: INVITE, 200, BYE, 200.
void BM_Recorder_Call(benchmark::State& state) {
  auto m = NewMetrics();
  auto st = store::NewMemory();
  base::ManualClock clock(base::FromUnixNanos(1'700'000'000'000'000'000));
  auto r = NewRecorder(*m, *st, "bench", {WithClock(clock), WithInlineDelivery()});
  int i = 0;
  for (auto _ : state) {
    StartCall(*r, i);
    EndCall(*r, i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_Recorder_Call);

// One RTP packet to an attributed call while state.range(0) calls are active.
void BM_Recorder_RecordRTP(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  auto m = NewMetrics();
  auto st = store::NewMemory();
  base::ManualClock clock(base::FromUnixNanos(1'700'000'000'000'000'000));
  auto r = NewRecorder(*m, *st, "bench", {WithClock(clock), WithInlineDelivery()});
  int64_t now = 1'700'000'000'000'000'000;
  for (int i = 0; i < calls; ++i) {
    StartCall(*r, i);
    Media(*r, i, 2, now);  // warm up: trackers and series exist
  }
  static const std::vector<uint8_t> payload(160, 0x55);
  uint16_t seq = 2;
  int i = 0;
  r->AttachPacketThread();  // as the packet loop runs it: no lock per packet
  for (auto _ : state) {
    now += 20'000;
    r->RecordRTP(payload, rtp::MediaAddr{kAnswerBase + static_cast<uint32_t>(i), 50000}, now,
                 Header(seq, 1000 + static_cast<uint32_t>(i)));
    if (++i == calls) {
      i = 0;
      ++seq;
    }
  }
  r->DetachPacketThread();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Recorder_RecordRTP)->Arg(1000)->Arg(10000);

// Bytes malloc has handed out, large blocks that it maps on their own (the index arrays of big
// tables) included.
int64_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

// A whole call with 10 packets each way, from a caller address seen before (new_labels 0: the
// call's series exist) or never seen (1: the call creates every series it counts in, as each
// call from a new peer does). heap_bytes_per_call is what malloc holds more per call once the
// calls have ended: with new label sets, the series they created.
void BM_Recorder_CallWithMedia(benchmark::State& state) {
  const bool new_labels = state.range(0) != 0;
  auto m = NewMetrics();
  auto st = store::NewMemory();
  base::ManualClock clock(base::FromUnixNanos(1'700'000'000'000'000'000));
  auto r = NewRecorder(*m, *st, "bench", {WithClock(clock), WithInlineDelivery()});
  int64_t now = 1'700'000'000'000'000'000;
  std::vector<std::string> callers(static_cast<size_t>(state.max_iterations) + 1, "10.0.0.1");
  if (new_labels) {
    for (size_t i = 0; i < callers.size(); ++i) {
      callers[i] = "172.16." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250);
    }
  }
  StartCall(*r, 0, callers[0]);  // first allocations before the baseline
  Media(*r, 0, 10, now);
  EndCall(*r, 0, callers[0]);
  const int64_t heap_before = HeapInUse();
  int i = 1;
  for (auto _ : state) {
    StartCall(*r, i, callers[static_cast<size_t>(i)]);
    Media(*r, i, 10, now);
    EndCall(*r, i, callers[static_cast<size_t>(i)]);
    ++i;
  }
  state.counters["heap_bytes_per_call"] =
      static_cast<double>(HeapInUse() - heap_before) / static_cast<double>(i - 1);
}
BENCHMARK(BM_Recorder_CallWithMedia)->ArgName("new_labels")->Arg(0)->Arg(1)->Iterations(20000);

// Memory per active call with media in both directions: state.range(0) calls are started, each
// gets 10 packets per direction, and the growth is divided by the calls. Every call has the
// same labels, so metric series are not part of the figure. heap_bytes_per_call is the growth
// of the bytes malloc has handed out (exact, whatever was freed before); rss_bytes_per_call the
// growth of resident memory, meaningful in the first repetition of a fresh process only.
void BM_Recorder_MemoryPerActiveCall(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  double rss_per_call = 0, heap_per_call = 0;
  for (auto _ : state) {
    auto m = NewMetrics();
    auto st = store::NewMemory();
    base::ManualClock clock(base::FromUnixNanos(1'700'000'000'000'000'000));
    auto r = NewRecorder(*m, *st, "bench", {WithClock(clock), WithInlineDelivery()});
    int64_t now = 1'700'000'000'000'000'000;
    StartCall(*r, 0);  // series and first allocations before the baseline
    Media(*r, 0, 10, now);
    const int64_t rss_before = ResidentBytes(), heap_before = HeapInUse();
    for (int i = 1; i <= calls; ++i) {
      StartCall(*r, i);
      Media(*r, i, 10, now);
    }
    rss_per_call = static_cast<double>(ResidentBytes() - rss_before) / calls;
    heap_per_call = static_cast<double>(HeapInUse() - heap_before) / calls;
    benchmark::DoNotOptimize(r.get());
  }
  state.counters["rss_bytes_per_call"] = rss_per_call;
  state.counters["heap_bytes_per_call"] = heap_per_call;
}
BENCHMARK(BM_Recorder_MemoryPerActiveCall)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// An INVITE nobody answers, as a scanner or a flood sends them: a random Call-ID and From tag,
// and an SDP offer when with_sdp.
sipmsg::Message UnansweredInvite(std::mt19937_64& rng, bool with_sdp, uint32_t i) {
  static const std::string kFromHost = "scanner.example.net", kToHost = "192.0.2.7";
  char id[64];
  std::snprintf(id, sizeof(id), "%016llx%016llx@198.51.100.9",
                static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()));
  char tag[16];
  std::snprintf(tag, sizeof(tag), "%08x", static_cast<unsigned>(rng()));
  sipmsg::Message m;
  m.kind = sipmsg::kKindRequest;
  m.method = "INVITE";
  m.cseq_method = "INVITE";
  m.cseq_num = 1;
  m.call_id = id;
  m.from.host = kFromHost;
  m.from_tag = tag;
  m.to.host = kToHost;
  if (with_sdp) {
    m.content_type = "application/sdp";
    m.body = SDPBody(kOfferBase + i, 40000);
  }
  return m;
}

// Memory per active call that never got an answer: state.range(0) INVITEs with random Call-IDs
// (state.range(1): with an SDP offer each), no response, no media. Figures as in
// BM_Recorder_MemoryPerActiveCall; run it in a process of its own
// (--benchmark_filter=MemoryPerUnanswered) for the resident figure.
void BM_Recorder_MemoryPerUnansweredCall(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const bool with_sdp = state.range(1) != 0;
  double rss_per_call = 0, heap_per_call = 0;
  for (auto _ : state) {
    auto m = NewMetrics();
    base::ManualClock clock(base::FromUnixNanos(1'700'000'000'000'000'000));
    auto st = store::NewMemory(clock);
    auto r = NewRecorder(*m, *st, "bench", {WithClock(clock), WithInlineDelivery()});
    std::mt19937_64 rng(42);
    // The messages are built before the baseline: only what the recorder keeps is measured.
    std::vector<sipmsg::Message> invites;
    invites.reserve(static_cast<size_t>(calls) + 1);
    for (int i = 0; i <= calls; ++i) {
      invites.push_back(UnansweredInvite(rng, with_sdp, static_cast<uint32_t>(i)));
    }
    (void)r->Record(invites[0], "udp", "198.51.100.9", "192.0.2.7", clock.Now());
    const int64_t rss_before = ResidentBytes(), heap_before = HeapInUse();
    for (int i = 1; i <= calls; ++i) {
      (void)r->Record(invites[static_cast<size_t>(i)], "udp", "198.51.100.9", "192.0.2.7",
                      clock.Now());
    }
    rss_per_call = static_cast<double>(ResidentBytes() - rss_before) / calls;
    heap_per_call = static_cast<double>(HeapInUse() - heap_before) / calls;
    benchmark::DoNotOptimize(r.get());
  }
  state.counters["rss_bytes_per_call"] = rss_per_call;
  state.counters["heap_bytes_per_call"] = heap_per_call;
}
BENCHMARK(BM_Recorder_MemoryPerUnansweredCall)
    ->ArgNames({"calls", "sdp"})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::calls

BENCHMARK_MAIN();
