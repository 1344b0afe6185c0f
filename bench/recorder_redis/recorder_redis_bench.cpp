// What the shared store costs the recorder per SIP message: a typical call (INVITE with SDP,
// 180, 200 with SDP, ACK, BYE, 200) recorded with the in-memory store (mode 0), against Redis
// with every store operation on the calling thread (mode 1, how the recorder worked before it
// had a store worker), and against Redis through the recorder's store worker (mode 2, how
// tavrel runs with -redis-addr). No subscription loop runs, so announcements reach no
// subscriber (with Redis, PUBLISH still makes its round trip).
//
// Redis is a redis-server on loopback that the benchmark starts itself, or the one named by
// TAVREL_BENCH_REDIS_ADDR (bench/live/redis_delay.sh puts one behind an added round-trip
// delay). Modes 0 and 1 record one call per iteration and wait for each message's store work,
// so their times are wall-clock. Mode 2 records 500 calls per iteration and then waits until
// the worker has done all their store work: its rate is what one node sustains end to end,
// and record_ns_per_msg is the part of it that the recording (packet) thread spends.
// Items are messages.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "calls/recorder.h"
#include "metrics/metrics.h"
#include "redis_server.h"
#include "sipmsg/message.h"
#include "store/memory_store.h"
#include "store/redis_store.h"

namespace tavrel::calls {
namespace {

using metrics::New;
using metrics::Options;

using namespace std::chrono_literals;

store::testing::RedisServer* Server() {
  static store::testing::RedisServer s;
  static const bool started = store::testing::HaveRedisServer() && s.Start();
  return started ? &s : nullptr;
}

// The address of the Redis to measure against, or "" when there is none.
std::string RedisAddr() {
  if (const char* a = std::getenv("TAVREL_BENCH_REDIS_ADDR"); a != nullptr && *a != '\0') {
    return a;
  }
  auto* s = Server();
  return s == nullptr ? "" : s->Addr();
}

std::string SDPBody(const std::string& ip, int port) {
  return "v=0\r\no=- 1 1 IN IP4 " + ip + "\r\ns=-\r\nc=IN IP4 " + ip + "\r\nt=0 0\r\nm=audio " +
         std::to_string(port) +
         " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
         "a=sendrecv\r\n";
}

sipmsg::Message Parse(const std::string& first_line, int cseq, const std::string& method,
                      bool to_tag, const std::string& body = "") {
  std::string t = first_line + "\r\nVia: SIP/2.0/UDP 10.1.0.1:5060;branch=z9hG4bK-1\r\n";
  t += "From: <sip:alice@pbx1.example.com>;tag=a1\r\n";
  t += std::string("To: <sip:bob@carrier.example.net>") + (to_tag ? ";tag=b1" : "") + "\r\n";
  t += "Call-ID: template\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  if (!body.empty()) t += "Content-Type: application/sdp\r\n";
  t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return *sipmsg::Parse(t);
}

struct Leg {
  sipmsg::Message msg;
  const char* src;
  const char* dst;
};

std::vector<Leg> CallFlow() {
  const std::string ruri = "sip:bob@carrier.example.net SIP/2.0";
  return {
      {Parse("INVITE " + ruri, 1, "INVITE", false, SDPBody("10.1.0.1", 40000)), "10.1.0.1",
       "10.1.0.2"},
      {Parse("SIP/2.0 180 Ringing", 1, "INVITE", true), "10.1.0.2", "10.1.0.1"},
      {Parse("SIP/2.0 200 OK", 1, "INVITE", true, SDPBody("10.1.0.2", 50000)), "10.1.0.2",
       "10.1.0.1"},
      {Parse("ACK " + ruri, 1, "ACK", true), "10.1.0.1", "10.1.0.2"},
      {Parse("BYE " + ruri, 2, "BYE", true), "10.1.0.1", "10.1.0.2"},
      {Parse("SIP/2.0 200 OK", 2, "BYE", true), "10.1.0.2", "10.1.0.1"},
  };
}

enum Mode : int64_t { kMemory = 0, kRedisInline = 1, kRedisWorker = 2 };

// Items are SIP messages; see the top of the file for what an iteration is.
void BM_RecorderRedis_Record(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  std::unique_ptr<store::Store> st;
  if (mode == kMemory) {
    st = store::NewMemory();
  } else {
    store::RedisOptions o;
    o.addr = RedisAddr();
    if (o.addr.empty()) {
      state.SkipWithError("redis-server is not installed or did not start");
      return;
    }
    st = store::NewRedis(std::move(o));
  }
  Options mo;
  mo.exclude_exporter_metrics = true;
  mo.collectors_given = true;
  mo.capture = false;
  auto m = New("bench", "bench", mo);
  std::vector<RecorderOption> opts{WithDialogTTL(2h)};
  if (mode == kRedisWorker) opts.push_back(WithStoreWorker(1 << 20));
  auto rec = NewRecorder(*m, *st, "bench-node", opts);

  auto flow = CallFlow();
  // A run of its own per benchmark instance, so that no call finds the dialog of an earlier one.
  static int runs = 0;
  const std::string prefix = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(runs++);
  const int calls_per_iteration = mode == kRedisWorker ? 500 : 1;
  int64_t call = 0;
  int errors = 0;
  std::chrono::nanoseconds recording{0};
  std::string id;
  for (auto _ : state) {
    for (int i = 0; i < calls_per_iteration; ++i) {
      id = prefix;
      id += '-';
      id += std::to_string(call++);
      for (auto& leg : flow) {
        leg.msg.call_id = id;
        const auto start = std::chrono::steady_clock::now();
        if (!rec->Record(leg.msg, "udp", leg.src, leg.dst, base::SystemClock().Now())) ++errors;
        recording += std::chrono::steady_clock::now() - start;
      }
    }
    rec->DrainStore();
  }
  const int64_t messages = call * static_cast<int64_t>(flow.size());
  state.SetItemsProcessed(messages);
  state.counters["record_ns_per_msg"] =
      static_cast<double>(recording.count()) / static_cast<double>(std::max<int64_t>(1, messages));
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(call), benchmark::Counter::kIsRate);
  std::vector<prometheus::MetricFamily> fams;
  (void)m->StoreErrors().Collect(fams);
  double store_errors = 0;
  for (const auto& f : fams) {
    for (const auto& series : f.metric) store_errors += series.counter.value;
  }
  if (errors != 0 || store_errors != 0) state.SkipWithError("store operations failed");
  (void)st->Close();
}
BENCHMARK(BM_RecorderRedis_Record)
    ->ArgName("mode")
    ->Arg(kMemory)
    ->Arg(kRedisInline)
    ->Arg(kRedisWorker)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

}  // namespace
}  // namespace tavrel::calls

BENCHMARK_MAIN();
