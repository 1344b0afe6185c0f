// A scrape of 10 000 time series (each histogram bucket, sum and count counting as one, as
// Prometheus stores them): 6 000 counters and 400 histograms, through the /metrics handler in
// each exposition format, and the gather step alone; the OpenMetrics scrape once more with an
// exemplar (a call's Call-ID) on a bucket of every histogram; and the cost of a new series. The
// allocator is set up as tavrel sets it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "metrics/exposition.h"
#include "metrics/handler.h"

namespace tavrel::metrics {
namespace {

std::shared_ptr<Metrics> Build(bool exemplars) {
  Options o;
  o.exclude_exporter_metrics = true;
  o.collectors_given = true;
  o.capture = false;
  auto m = New("v1.0.0", "bench", o);
  for (int i = 0; i < 750; ++i) {
    const std::string src = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    const std::string dst = "192.168.1." + std::to_string(i % 200);
    const std::string from = "carrier" + std::to_string(i % 37) + ".example.com";
    const std::string to = "customer" + std::to_string(i) + ".example.net";
    for (const char* method : {"INVITE", "ACK", "BYE", "CANCEL"}) {
      m->SIP().messages.With(src, dst, from, to, method, "udp").Increment(i + 1);
    }
    for (const char* cls : {"1xx", "2xx", "4xx", "5xx"}) {
      m->SIP().responses.With(src, dst, from, to, cls, "INVITE", "udp").Increment(3);
    }
    // 200 post-dial-delay histograms (13 series each) and 200 setup-time ones (11 each).
    if (i < 200 && !exemplars) {
      m->SIP().post_dial_delay.With(src, dst, from, to).Observe(0.05 * (i % 40));
      m->SIP().setup_time.With(src, dst, from, to).Observe(0.3 * (i % 50));
    } else if (i < 200) {
      const std::string call = std::to_string(i) + "-4711@192.168.1.1";
      const auto now = base::SystemClock().Now();
      m->SIP().post_dial_delay.With(src, dst, from, to).Observe(0.05 * (i % 40), call, now);
      m->SIP().setup_time.With(src, dst, from, to).Observe(0.3 * (i % 50), call, now);
    }
  }
  return m;
}

const std::shared_ptr<Metrics>& Metrics() {
  static const auto m = Build(false);
  return m;
}

const std::shared_ptr<metrics::Metrics>& MetricsWithExemplars() {
  static const auto m = Build(true);
  return m;
}

void Scrape(benchmark::State& state, std::string_view accept, std::string_view encoding,
            bool exemplars = false) {
  auto h = NewHandler(*(exemplars ? MetricsWithExemplars() : Metrics()), {0, true});
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = h->ServeHTTP({accept, encoding});
    bytes = r.body->size();
    benchmark::DoNotOptimize(r.body->data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_Scrape_Text(benchmark::State& s) {
  Scrape(s, "", "");
}
void BM_Scrape_OpenMetrics(benchmark::State& s) {
  Scrape(s, "application/openmetrics-text; version=1.0.0", "");
}
void BM_Scrape_OpenMetricsExemplars(benchmark::State& s) {
  Scrape(s, "application/openmetrics-text; version=1.0.0", "", true);
}
void BM_Scrape_Protobuf(benchmark::State& s) {
  Scrape(s,
         "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited",
         "");
}
void BM_Scrape_TextGzip(benchmark::State& s) {
  Scrape(s, "", "gzip");
}

void BM_Registry_Gather(benchmark::State& state) {
  for (auto _ : state) {
    auto r = Metrics()->Registry().Gather();
    benchmark::DoNotOptimize(r);
  }
}

// The writers alone, over one gathered result.
void Write(benchmark::State& state,
           void (*w)(const std::vector<prometheus::MetricFamily>&, std::string&)) {
  const auto families = *Metrics()->Registry().Gather();
  for (auto _ : state) {
    std::string out;
    w(families, out);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_Write_Text(benchmark::State& s) {
  Write(s, WriteText);
}
void BM_Write_OpenMetrics(benchmark::State& s) {
  Write(s, WriteOpenMetrics);
}
void BM_Write_Protobuf(benchmark::State& s) {
  Write(s, WriteProtobuf);
}

void BM_Vec_WithLabels(benchmark::State& state) {
  auto& m = *Metrics();
  for (auto _ : state) {
    auto& c = m.SIP().messages.With("10.0.0.1", "192.168.1.1", "carrier1.example.com",
                                    "customer1.example.net", "INVITE", "udp");
    benchmark::DoNotOptimize(&c);
  }
}

// A label set seen for the first time, as every call from a new peer or domain brings: the
// series is created and given its call's value (for a call histogram, one observation with
// the call's exemplar). heap_bytes_per_series is what malloc holds more per series afterwards;
// run it in a process of its own (--benchmark_filter=NewSeries) for that figure.
void BM_Vec_NewSeries(benchmark::State& state) {
  const bool histogram = state.range(0) != 0;
  Options o;
  o.exclude_exporter_metrics = true;
  o.collectors_given = true;
  o.capture = false;
  o.max_series = 0;
  auto m = New("v1.0.0", "bench", o);
  struct LabelSet {
    std::string src, dst, from, to, call;
  };
  std::vector<LabelSet> sets;
  sets.reserve(static_cast<size_t>(state.max_iterations));
  for (int64_t i = 0; i < state.max_iterations; ++i) {
    sets.push_back({"10.1." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250),
                    "192.168.7." + std::to_string(i % 200),
                    "carrier" + std::to_string(i % 37) + ".example.com",
                    "customer" + std::to_string(i) + ".example.net",
                    std::to_string(i) + "-4711@192.168.1.1"});
  }
  const auto now = base::SystemClock().Now();
  const int64_t heap_before = static_cast<int64_t>(mallinfo2().uordblks);
  size_t i = 0;
  for (auto _ : state) {
    const LabelSet& l = sets[i++];
    if (histogram) {
      m->RTP().jitter.With(l.src, l.dst, l.from, l.to).Observe(0.004, l.call, now);
    } else {
      m->SIP().responses.With(l.src, l.dst, l.from, l.to, "2xx", "INVITE", "udp").Increment();
    }
  }
  state.counters["heap_bytes_per_series"] =
      static_cast<double>(static_cast<int64_t>(mallinfo2().uordblks) - heap_before) /
      static_cast<double>(i);
}

BENCHMARK(BM_Scrape_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scrape_OpenMetrics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scrape_OpenMetricsExemplars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scrape_Protobuf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scrape_TextGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Registry_Gather)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_OpenMetrics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Protobuf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vec_WithLabels);
BENCHMARK(BM_Vec_NewSeries)->ArgName("histogram")->Arg(0)->Arg(1)->Iterations(100000);

}  // namespace
}  // namespace tavrel::metrics

int main(int argc, char** argv) {
  tavrel::metrics::KeepScrapeMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
