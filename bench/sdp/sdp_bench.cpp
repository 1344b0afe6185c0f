// Cost of reducing one SDP body (done once per SIP message that carries SDP).
#include <benchmark/benchmark.h>

#include <string_view>

#include "sdp/sdp.h"

namespace {

// Payload types 9 and 18 are offered without an rtpmap line, while 0, 8 and 101 have one, so the
// parser meets both kinds in one body.
constexpr std::string_view kOffer =
    "v=0\r\n"
    "o=alice 2890844526 2890844527 IN IP4 198.51.100.1\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 9 18 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

void BM_SDP_Parse(benchmark::State& state) {
  for (auto _ : state) {
    // The result lives inside the loop, so destroying it is part of the measured time.
    auto r = tavrel::sdp::Parse(kOffer);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SDP_Parse);

// The only media line is an image one, so there is no audio stream to reduce.
void BM_SDP_ParseRejected(benchmark::State& state) {
  const std::string_view fax =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=image 6 udptl t38\r\n";
  for (auto _ : state) {
    auto r = tavrel::sdp::Parse(fax);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SDP_ParseRejected);

}  // namespace

BENCHMARK_MAIN();
