// What the shared store costs the recorder per SIP message: a typical call (INVITE with SDP,
// 180, 200 with SDP, ACK, BYE, 200) recorded with the in-memory store (Arg 0) against a
// redis-server on loopback that the benchmark starts itself (Arg 1). What is measured is the
// calling (packet) thread's cost: no subscription loop runs, so announcements reach no
// subscriber (with Redis, PUBLISH still makes its round trip). With Redis a call costs 24 round
// trips: INVITE 6, 180 3, 200 with SDP 5, ACK 2, BYE 3, its 200 5. Each message waits for
// them, so the times are wall-clock; items are messages.
#include <unistd.h>

#include <chrono>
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

// One whole call per iteration; items are SIP messages.
void BM_RecorderRedis_Record(benchmark::State& state) {
  const bool redis = state.range(0) != 0;
  std::unique_ptr<store::Store> st;
  if (redis) {
    auto* s = Server();
    if (s == nullptr) {
      state.SkipWithError("redis-server is not installed or did not start");
      return;
    }
    store::RedisOptions o;
    o.addr = s->Addr();
    st = store::NewRedis(std::move(o));
  } else {
    st = store::NewMemory();
  }
  Options mo;
  mo.exclude_exporter_metrics = true;
  mo.collectors_given = true;
  mo.capture = false;
  auto m = New("bench", "bench", mo);
  auto rec = NewRecorder(*m, *st, "bench-node", {WithDialogTTL(2h)});

  auto flow = CallFlow();
  // A run of its own per benchmark instance, so that no call finds the dialog of an earlier one.
  static int runs = 0;
  const std::string prefix = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(runs++);
  int64_t call = 0;
  int errors = 0;
  std::string id;
  for (auto _ : state) {
    id = prefix;
    id += '-';
    id += std::to_string(call++);
    for (auto& leg : flow) {
      leg.msg.call_id = id;
      if (!rec->Record(leg.msg, "udp", leg.src, leg.dst, base::SystemClock().Now())) ++errors;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(flow.size()));
  if (errors != 0) state.SkipWithError("Record failed");
  (void)st->Close();
}
BENCHMARK(BM_RecorderRedis_Record)
    ->ArgName("redis")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

}  // namespace
}  // namespace tavrel::calls

BENCHMARK_MAIN();
