/*
 * Pins what the metrics object exports: names, help, types, labels and buckets, the switches that
 * turn families on, the repair of label values, the folding of series past a bound, and Reset. A
 * test typically builds a registry with New, records samples through the SIP and RTP handles, and
 * compares the result of Gather. Gather sorts families and labels by name, so expected lists
 * follow that order, while With takes values in declared order. A family without a series is left
 * out and must be touched before it is expected. The last tests feed the registry made-up families
 * to see what it refuses.
 */
#include "metrics/metrics.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/exposition.h"

namespace tavrel::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A failed gather is recorded and then gives an empty list, because a gtest ASSERT cannot be used
// in a function that returns a value. Callers that index the result should assert its size first.
std::vector<prometheus::MetricFamily> Gather(const Metrics& m) {
  auto r = m.Registry().Gather();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : std::vector<prometheus::MetricFamily>{};
}

std::vector<std::string> Names(const std::vector<prometheus::MetricFamily>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.name);
  return out;
}

std::vector<std::string> LabelNames(const prometheus::ClientMetric& m) {
  std::vector<std::string> out;
  for (const auto& l : m.label) out.push_back(l.name);
  return out;
}

// The collectors given, no exporter metrics, and no series bound (so no fold counters among
// the families); the MetricsBound tests cover the bound.
Options Only(bool capture, bool sip, bool rtp) {
  Options o;
  o.exclude_exporter_metrics = true;
  // This flag makes the three switches below count as written. Without it, three false switches
  // mean that every collector is on, as the ResolveCollectorOptions test shows.
  o.collectors_given = true;
  o.capture = capture;
  o.sip = sip;
  o.rtp = rtp;
  o.max_series = 0;
  return o;
}

// Gives every SIP and RTP family one sample.
void TouchAll(Metrics& m) {
  // Values go in by position, in the order each family declares its labels. One label set per
  // family gives one series each in 8 SIP and 12 RTP families, and the family counts in the tests
  // rest on these 20. call_failures, calls_dropped and streams_evicted_total are not touched here,
  // so a test that needs them adds them itself.
  auto& s = m.SIP();
  s.messages.With("1.1.1.1", "2.2.2.2", "a.com", "b.com", "INVITE", "udp").Increment();
  s.responses.With("1.1.1.1", "2.2.2.2", "a.com", "b.com", "2xx", "INVITE", "udp").Increment();
  s.sdp_messages.With("1.1.1.1", "2.2.2.2", "a.com", "b.com", "PCMU", "sendrecv", "offer")
      .Increment();
  s.active_calls.With("1.1.1.1", "2.2.2.2", "a.com", "b.com").Increment();
  s.calls_total.With("1.1.1.1", "2.2.2.2", "a.com", "b.com", "answered").Increment();
  s.post_dial_delay.With("1.1.1.1", "2.2.2.2", "a.com", "b.com").Observe(0.3);
  s.setup_time.With("1.1.1.1", "2.2.2.2", "a.com", "b.com").Observe(1.5);
  s.call_duration.With("1.1.1.1", "2.2.2.2", "a.com", "b.com").Observe(42);
  auto& r = m.RTP();
  r.packets_total.With("1.1.1.1", "2.2.2.2", "a.com", "b.com", "PCMU").Increment();
  r.bytes_total.With("1.1.1.1", "2.2.2.2", "a.com", "b.com", "PCMU").Increment(160);
  r.marker_events_total.With("1.1.1.1", "2.2.2.2", "a.com", "b.com").Increment();
  r.jitter.With("1.1.1.1", "2.2.2.2", "a.com", "b.com").Observe(0.004);
  r.loss_ratio.With("1.1.1.1", "2.2.2.2", "a.com", "b.com").Observe(0.01);
  r.no_media_calls_total.With("1.1.1.1", "2.2.2.2", "a.com", "b.com").Increment();
  r.silent_packets_total.With("1.1.1.1", "2.2.2.2", "a.com", "b.com", "PCMU").Increment();
  r.silence_ratio.With("1.1.1.1", "2.2.2.2", "a.com", "b.com").Observe(0.5);
  r.pre_answer_silence_ratio.With("1.1.1.1", "2.2.2.2", "a.com", "b.com").Observe(0.9);
  r.mute_calls_total.With("1.1.1.1", "2.2.2.2", "a.com", "b.com", "answered").Increment();
  r.mos.With("1.1.1.1", "2.2.2.2", "a.com", "b.com", "PCMU").Observe(4.1);
  r.one_way_audio_calls_total.With("1.1.1.1", "2.2.2.2", "a.com", "b.com").Increment();
}

// The expected shape of one family. extra_labels holds the names beyond the four address and
// domain labels that all these families share, and buckets holds only the finite upper bounds, so
// it is empty for counters and gauges.
struct FamilySpec {
  std::string name;
  prometheus::MetricType type;
  std::string help;
  std::vector<std::string> extra_labels;
  std::vector<double> buckets;
};

TEST(MetricsFamilies, NamesHelpTypesLabelsAndBuckets) {
  using T = prometheus::MetricType;
  // Rows must stay in name order, since they are matched to the gathered families by index. Some
  // literals are split after a hex escape because such an escape swallows every hex digit that
  // follows: without the split, the A of "A.8" would become part of the escape before it.
  const std::vector<FamilySpec> specs = {
      {"tavrel_rtp_bytes_total",
       T::Counter,
       "RTP payload bytes correlated to a call, by codec.",
       {"codec"},
       {}},
      {"tavrel_rtp_jitter_seconds",
       T::Histogram,
       "Inter-arrival jitter (RFC 3550 \xc2\xa7"
       "A.8) at end of call.",
       {},
       {0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5}},
      {"tavrel_rtp_marker_events_total",
       T::Counter,
       "RTP packets with the Marker bit set (talk spurts / video frame boundaries).",
       {},
       {}},
      {"tavrel_rtp_mos",
       T::Histogram,
       "Estimated MOS (1\xe2\x80\x93"
       "4.5) via simplified E-model (ITU-T G.107, no delay term), by primary audio codec.",
       {"codec"},
       {1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5}},
      {"tavrel_rtp_mute_calls_total",
       T::Counter,
       "Calls where silence ratio met or exceeded the mute threshold, by phase.",
       {"phase"},
       {}},
      {"tavrel_rtp_no_media_calls_total",
       T::Counter,
       "Calls where no RTP packets were captured on this node.",
       {},
       {}},
      {"tavrel_rtp_one_way_audio_calls_total",
       T::Counter,
       "Calls where one SSRC had active audio while another was silent (\xe2\x89\xa5"
       "90%), indicating one-way audio.",
       {},
       {}},
      {"tavrel_rtp_packet_loss_ratio",
       T::Histogram,
       "Estimated packet loss ratio at end of call (0\xe2\x80\x93"
       "1).",
       {},
       {0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1}},
      {"tavrel_rtp_packets_total",
       T::Counter,
       "RTP packets correlated to a call, by codec.",
       {"codec"},
       {}},
      {"tavrel_rtp_pre_answer_silence_ratio",
       T::Histogram,
       "Fraction of analyzed packets that were silent before the call was answered "
       "(0\xe2\x80\x93"
       "1).",
       {},
       {0.1, 0.2, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 1}},
      {"tavrel_rtp_silence_ratio",
       T::Histogram,
       "Fraction of analyzed packets that were silent over the full call duration "
       "(0\xe2\x80\x93"
       "1).",
       {},
       {0.1, 0.2, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 1}},
      {"tavrel_rtp_silent_packets_total",
       T::Counter,
       "RTP packets detected as silent (energy below threshold), by codec.",
       {"codec"},
       {}},
      {"tavrel_sip_active_calls",
       T::Gauge,
       "SIP dialogs currently in a non-terminal state, owned by this node.",
       {},
       {}},
      {"tavrel_sip_call_duration_seconds",
       T::Histogram,
       "Duration of the answered portion of a call (200 OK to final BYE).",
       {},
       {5, 30, 60, 300, 900, 1800, 3600}},
      {"tavrel_sip_calls_total",
       T::Counter,
       "Calls that reached a terminal state, by outcome.",
       {"outcome"},
       {}},
      {"tavrel_sip_messages_total",
       T::Counter,
       "Total SIP requests observed.",
       {"method", "transport"},
       {}},
      {"tavrel_sip_post_dial_delay_seconds",
       T::Histogram,
       "Time between first INVITE and first 18x ringing response (PDD).",
       {},
       {0.1, 0.25, 0.5, 1, 2, 3, 5, 10, 20, 30}},
      {"tavrel_sip_responses_total",
       T::Counter,
       "Total SIP responses observed.",
       {"class", "cseq_method", "transport"},
       {}},
      {"tavrel_sip_sdp_messages_total",
       T::Counter,
       "SIP messages carrying an SDP body, by primary audio codec, direction and role "
       "(offer/answer).",
       {"codec", "direction", "role"},
       {}},
      {"tavrel_sip_setup_time_seconds",
       T::Histogram,
       "Time between first INVITE and 200 OK answer.",
       {},
       {0.5, 1, 2, 5, 10, 20, 30, 60}},
  };
  auto m = New("v1.2.3", "abc123", Only(false, true, true));
  TouchAll(*m);
  const auto fs = Gather(*m);
  // Fatal on a mismatch, because the loop below indexes fs with positions taken from specs.
  ASSERT_EQ(fs.size(), specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(specs[i].name);
    const auto& f = fs[i];
    EXPECT_EQ(f.name, specs[i].name);
    EXPECT_EQ(f.type, specs[i].type);
    EXPECT_EQ(f.help, specs[i].help);
    ASSERT_EQ(f.metric.size(), 1u);
    // Labels are exported by name, so the shared and extra names are sorted together. With codec
    // as the extra label the result is codec, dst_ip, from_domain, src_ip, to_domain.
    std::vector<std::string> want = {"dst_ip", "from_domain", "src_ip", "to_domain"};
    want.insert(want.end(), specs[i].extra_labels.begin(), specs[i].extra_labels.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(LabelNames(f.metric[0]), want);
    std::vector<double> bounds;
    // An infinite upper bound is skipped, since the table lists finite bounds only. Counters and
    // gauges carry no buckets, which leaves the list empty and equal to their {}.
    for (const auto& b : f.metric[0].histogram.bucket) {
      if (!std::isinf(b.upper_bound)) bounds.push_back(b.upper_bound);
    }
    EXPECT_EQ(bounds, specs[i].buckets);
  }
}

TEST(MetricsFamilies, LabelOrderFollowsTheDeclaredNames) {
  auto m = New("v", "r", Only(false, true, true));
  EXPECT_THAT(m->SIP().responses.LabelNames(),
              ElementsAre("src_ip", "dst_ip", "from_domain", "to_domain", "class", "cseq_method",
                          "transport"));
  m->SIP().responses.With("s", "d", "f", "t", "4xx", "INVITE", "tcp").Increment();
  const auto fs = Gather(*m);
  ASSERT_EQ(fs.size(), 1u);
  // The map forgets the exported order, so this checks only that each value landed under its own
  // name. The fifth argument, "4xx", has to come out as class, the fifth declared name.
  std::map<std::string, std::string> got;
  for (const auto& l : fs[0].metric[0].label) got[l.name] = l.value;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"src_ip", "s"},
                                                     {"dst_ip", "d"},
                                                     {"from_domain", "f"},
                                                     {"to_domain", "t"},
                                                     {"class", "4xx"},
                                                     {"cseq_method", "INVITE"},
                                                     {"transport", "tcp"}}));
}

TEST(MetricsFamilies, SeriesHandleIsStable) {
  auto m = New("v", "r", Only(false, true, false));
  auto& a = m->SIP().active_calls.With("s", "d", "f", "t");
  auto& b = m->SIP().active_calls.With("s", "d", "f", "t");
  // Equal addresses show that a second lookup with the same values finds the existing series and
  // does not create another, so code may keep the reference and update through it.
  EXPECT_EQ(&a, &b);
  a.Increment();
  a.Decrement();
  // A gauge back at 0 stays exported.
  const auto fs = Gather(*m);
  ASSERT_EQ(Names(fs), std::vector<std::string>{"tavrel_sip_active_calls"});
  EXPECT_EQ(fs[0].metric[0].gauge.value, 0);
}

TEST(MetricsSwitches, ResolveCollectorOptions) {
  Options not_given;
  // collectors_given keeps its default here, so these three false values count as "nothing chosen"
  // and resolve to every collector on. With the flag set, as in the second half, the same kind of
  // values are taken literally.
  not_given.capture = not_given.sip = not_given.rtp = false;
  const auto all = ResolveCollectorOptions(not_given);
  EXPECT_TRUE(all.capture && all.sip && all.rtp);
  const auto given = ResolveCollectorOptions(Only(false, true, false));
  EXPECT_FALSE(given.capture);
  EXPECT_TRUE(given.sip);
  EXPECT_FALSE(given.rtp);
}

TEST(MetricsSwitches, UnregisteredFamiliesAcceptUpdatesButAreNotExported) {
  struct Case {
    bool capture, sip, rtp;
    std::vector<std::string> prefixes;  // families expected, by prefix
  };
  // tavrel_build_info goes with the capture switch: it is expected in the rows with capture on and
  // missing from the one with capture off.
  const std::vector<Case> cases = {
      {true, true, true, {"tavrel_build_info", "tavrel_capture_", "tavrel_rtp_", "tavrel_sip_"}},
      {false, true, true, {"tavrel_rtp_", "tavrel_sip_"}},
      {true, false, true, {"tavrel_build_info", "tavrel_capture_", "tavrel_rtp_"}},
      {true, true, false, {"tavrel_build_info", "tavrel_capture_", "tavrel_sip_"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capture << c.sip << c.rtp);
    auto m = New("v", "r", Only(c.capture, c.sip, c.rtp));
    EXPECT_EQ(m->SIPEnabled(), c.sip);
    EXPECT_EQ(m->RTPEnabled(), c.rtp);
    // The capture counters appear only after a function is set, so the rows that expect
    // tavrel_capture_ need this call. TouchAll likewise updates the SIP and RTP families even
    // where their switch is off, and those updates must leave no trace in the gather.
    m->SetCaptureStatsFunc([] { return base::Result<CaptureCounts>(CaptureCounts{1, 2, 3}); });
    TouchAll(*m);
    std::set<std::string> seen;
    // The check runs both ways. A family that matches no prefix fails at once, and a prefix that
    // no family matched leaves seen smaller than the list.
    for (const auto& n : Names(Gather(*m))) {
      bool matched = false;
      for (const auto& p : c.prefixes) {
        if (n.starts_with(p)) {
          seen.insert(p);
          matched = true;
        }
      }
      EXPECT_TRUE(matched) << n;
    }
    EXPECT_EQ(seen.size(), c.prefixes.size());
  }
}

TEST(MetricsFamilies, UnlabelledCounterIsExportedOnceUsedOrExported) {
  for (const bool increment : {false, true}) {
    auto m = New("v", "r", Only(false, true, false));
    auto& dropped = m->SIP().calls_dropped;
    // An untouched counter is absent from the gather, unlike one that was exported or counted.
    EXPECT_TRUE(Gather(*m).empty());
    // Export makes the counter visible at 0 without counting anything, while Increment makes it
    // visible at 1. Either way it has one series without labels.
    increment ? dropped.Increment() : dropped.Export();
    const auto fs = Gather(*m);
    ASSERT_THAT(Names(fs), ElementsAre("tavrel_sip_calls_dropped_total"));
    EXPECT_EQ(fs[0].type, prometheus::MetricType::Counter);
    EXPECT_THAT(fs[0].help, ::testing::HasSubstr("call table was full"));
    ASSERT_EQ(fs[0].metric.size(), 1u);
    EXPECT_TRUE(fs[0].metric[0].label.empty());
    EXPECT_EQ(fs[0].metric[0].counter.value, increment ? 1 : 0);
    dropped.Increment(-1);  // ignored, as by a prometheus::Counter
    EXPECT_EQ(dropped.Value(), increment ? 1 : 0);
  }
}

TEST(MetricsSwitches, FreshRegistryExportsOnlyBuildInfo) {
  // All collectors are on, yet no family was touched and no capture function was set, so build
  // info is the only family with a series.
  auto m = New("v1.0.4", "deadbeef", Only(true, true, true));
  const auto fs = Gather(*m);
  ASSERT_THAT(Names(fs), ElementsAre("tavrel_build_info"));
  // Labels come by name, so version is last here although New takes it first.
  const auto& l = fs[0].metric[0].label;
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].name, "compiler");
  EXPECT_THAT(l[0].value, ::testing::MatchesRegex("(gcc|clang) [0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(l[1].name, "revision");
  EXPECT_EQ(l[1].value, "deadbeef");
  EXPECT_EQ(l[2].name, "version");
  EXPECT_EQ(l[2].value, "v1.0.4");
  EXPECT_EQ(fs[0].metric[0].gauge.value, 1);
}

TEST(MetricsSwitches, ExporterMetricsPresentUnlessExcluded) {
  Options o;  // nothing given: every collector on, exporter metrics included
  auto m = New("v", "r", o);
  const auto ns = Names(Gather(*m));
  // Contains allows further families, so new exporter metrics do not break this test, but dropping
  // or renaming one of these does.
  for (const char* want :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds",
        "process_network_receive_bytes_total", "process_network_transmit_bytes_total", "cxx_info",
        "cxx_threads", "cxx_malloc_in_use_bytes"}) {
    EXPECT_THAT(ns, ::testing::Contains(want));
  }
}

TEST(MetricsCapture, ThreeCallsPerScrapeAndZerosOnFailure) {
  auto m = New("v", "r", Only(true, false, false));
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  // Three counters each call the function when scraped, so one gather adds 3 to calls and two
  // gathers bring it to 6.
  m->SetCaptureStatsFunc([&]() -> base::Result<CaptureCounts> {
    ++calls;
    if (fail) return base::Fail("capture closed");
    return CaptureCounts{100, 7, 3};
  });
  auto values = [&] {
    std::map<std::string, double> v;
    for (const auto& f : Gather(*m)) {
      // Build info is exported along with the capture counters and is filtered out here, so that
      // the map can be compared whole.
      if (f.name.starts_with("tavrel_capture_")) {
        EXPECT_EQ(f.type, prometheus::MetricType::Counter);
        v[f.name] = f.metric.at(0).counter.value;
      }
    }
    return v;
  };
  EXPECT_EQ(values(),
            (std::map<std::string, double>{{"tavrel_capture_packets_dropped_total", 7},
                                           {"tavrel_capture_packets_ifdropped_total", 3},
                                           {"tavrel_capture_packets_received_total", 100}}));
  EXPECT_EQ(calls, 3);
  // After a failure the counters stay in the output at 0, and the gather itself still succeeds;
  // Gather would record an error otherwise.
  fail = true;
  EXPECT_EQ(values(),
            (std::map<std::string, double>{{"tavrel_capture_packets_dropped_total", 0},
                                           {"tavrel_capture_packets_ifdropped_total", 0},
                                           {"tavrel_capture_packets_received_total", 0}}));
  EXPECT_EQ(calls, 6);
  // A second call replaces the function; the counters are not registered twice.
  m->SetCaptureStatsFunc([] { return base::Result<CaptureCounts>(CaptureCounts{9, 9, 9}); });
  EXPECT_EQ(values().at("tavrel_capture_packets_received_total"), 9);
  // The replacement does not touch calls, so a count still at 6 shows that the old function is no
  // longer run.
  EXPECT_EQ(calls, 6);
}

TEST(MetricsCapture, OffCollectorIgnoresTheFunction) {
  auto m = New("v", "r", Only(false, false, false));
  bool called = false;
  m->SetCaptureStatsFunc([&]() -> base::Result<CaptureCounts> {
    called = true;
    return CaptureCounts{};
  });
  // The gather has to happen before called is checked, since the function would run only during a
  // scrape.
  EXPECT_THAT(Gather(*m), IsEmpty());
  EXPECT_FALSE(called);
}

TEST(MetricsLabels, InvalidUTF8IsReplacedAndStillCounted) {
  auto m = New("v", "r", Only(false, true, false));
  // The byte FF cannot occur in UTF-8. The literal is split after it because the a of "ample" is a
  // hex digit and would otherwise be read as part of the escape.
  const std::string bad =
      "ex\xff"
      "ample.com";
  // Two updates use the raw byte and the third uses the replacement character itself. The value is
  // repaired before the series is looked up, so all three reach one series and its count is 3.
  m->SIP().calls_total.With("1.2.3.4", "", bad, "b.com", "failed").Increment();
  m->SIP().calls_total.With("1.2.3.4", "", bad, "b.com", "failed").Increment();
  m->SIP()
      .calls_total
      .With("1.2.3.4", "",
            "ex\xef\xbf\xbd"
            "ample.com",
            "b.com", "failed")
      .Increment();
  const auto fs = Gather(*m);
  ASSERT_EQ(fs.size(), 1u);
  ASSERT_EQ(fs[0].metric.size(), 1u);
  EXPECT_EQ(fs[0].metric[0].counter.value, 3);
  for (const auto& l : fs[0].metric[0].label) {
    if (l.name == "from_domain") {
      EXPECT_EQ(l.value,
                "ex\xef\xbf\xbd"
                "ample.com");
    }
  }
}

// Values that join to the same text are still different series; labels come out by name.
TEST(MetricsLabels, SeriesAreKeyedByEachValue) {
  GaugeVec<3> v("g", "h", {"zeta", "alpha", "mid"});
  // The first three label sets all join to "abc", so a key made by plain concatenation would merge
  // them and leave fewer than the four series expected below.
  v.With("a", "bc", "").Set(1);
  v.With("ab", "c", "").Set(2);
  v.With("a", "b", "c").Set(3);
  // The length is passed because a plain literal would end at the NUL byte and give just "a".
  v.With(std::string("a\0b", 3), "", "").Set(4);
  EXPECT_EQ(&v.With("ab", "c", ""), &v.With("ab", "c", ""));
  std::vector<prometheus::MetricFamily> fs;
  ASSERT_TRUE(v.Collect(fs));
  ASSERT_EQ(fs.size(), 1u);
  ASSERT_EQ(fs[0].metric.size(), 4u);
  // Index 0 is the first series created and index 1 the second, so these checks rely on Collect
  // keeping creation order. Its values were given as zeta "a", alpha "bc", mid "", and come out as
  // alpha, mid, zeta.
  const auto& first = fs[0].metric[0];
  ASSERT_EQ(first.label.size(), 3u);
  EXPECT_EQ(first.label[0].name, "alpha");
  EXPECT_EQ(first.label[0].value, "bc");
  EXPECT_EQ(first.label[1].name, "mid");
  EXPECT_EQ(first.label[2].name, "zeta");
  EXPECT_EQ(first.label[2].value, "a");
  EXPECT_EQ(fs[0].metric[1].gauge.value, 2);
}

// Every series of every family, as "family{values} value", the label values in the order of
// their names; a histogram's value is its count.
std::vector<std::string> Series(const std::vector<prometheus::MetricFamily>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) {
    for (const auto& m : f.metric) {
      std::string s = f.name + "{";
      // The comma is left out as long as the text still ends with the opening brace, so the first
      // value follows it directly.
      for (const auto& l : m.label) s += (s.back() == '{' ? "" : ",") + l.value;
      // A sample fills only one of the three parts and the others stay 0, so the sum is its value
      // whatever the type. The cast below drops any fraction, which suits the whole numbers
      // compared here.
      const double v =
          m.counter.value + m.gauge.value + static_cast<double>(m.histogram.sample_count);
      s += "} " + std::to_string(static_cast<int64_t>(v));
      out.push_back(std::move(s));
    }
  }
  return out;
}

TEST(MetricsBound, IPLabelsOffLeavesThemEmptyInEveryFamily) {
  auto o = Only(false, true, true);
  o.ip_labels = false;
  auto m = New("v", "r", o);
  TouchAll(*m);
  // TouchAll leaves this family out. Adding it makes 20 + 1 = 21 families, the number asserted
  // below.
  m->SIP().call_failures.With("1.1.1.1", "2.2.2.2", "a.com", "b.com", "486").Increment();
  // The same call labels but other addresses: the same series.
  auto& s = m->SIP();
  // With addresses blanked, this call has the same labels as the one from TouchAll, so the count
  // is 2 in one series. The jitter observation after it joins its family's series in the same way.
  s.calls_total.With("9.9.9.9", "8.8.8.8", "a.com", "b.com", "answered").Increment();
  m->RTP().jitter.With("9.9.9.9", "", "a.com", "b.com").Observe(0.002);
  const auto fs = Gather(*m);
  ASSERT_EQ(fs.size(), 21u);
  for (const auto& f : fs) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(f.metric.size(), 1u);
    for (const auto& l : f.metric[0].label) {
      if (l.name == "src_ip" || l.name == "dst_ip") {
        EXPECT_EQ(l.value, "");
      } else if (l.name == "from_domain") {
        EXPECT_EQ(l.value, "a.com");
      }
    }
    if (f.name == "tavrel_sip_calls_total") {
      EXPECT_EQ(f.metric[0].counter.value, 2);
    } else if (f.name == "tavrel_rtp_jitter_seconds") {
      EXPECT_EQ(f.metric[0].histogram.sample_count, 2u);
    }
  }
}

TEST(MetricsBound, NewLabelSetsFoldPastTheBound) {
  auto o = Only(false, true, false);
  // The bound holds for each family on its own: calls_total and active_calls both get three series
  // before they fold.
  o.max_series = 3;
  auto m = New("v", "r", o);
  auto& calls = m->SIP().calls_total;
  auto& active = m->SIP().active_calls;
  // Addresses 0, 1 and 2 get series of their own; 3, 4 and 5 go to the series whose labels all
  // read "other". That is 3 folds in each of the two families.
  for (int i = 0; i < 6; ++i) {
    const std::string ip = "10.0.0." + std::to_string(i);
    calls.With(ip, "10.0.1.1", "a.com", "b.com", "answered").Increment();
    active.With(ip, "10.0.1.1", "a.com", "b.com").Increment();
  }
  // Label sets that have a series keep it; folded ones keep folding, so a gauge that goes
  // up and down for a folded call comes back to where it was.
  calls.With("10.0.0.0", "10.0.1.1", "a.com", "b.com", "answered").Increment();
  // The same three addresses fold again on the way down. The shared gauge goes from 3 back to 0,
  // and the fold counter of active_calls reaches 3 + 3 = 6 because it counts updates, not distinct
  // label sets.
  for (int i = 0; i < 6; ++i) {
    active.With("10.0.0." + std::to_string(i), "10.0.1.1", "a.com", "b.com").Decrement();
  }
  // Labels by name: dst_ip, from_domain, (outcome,) src_ip, to_domain.
  const std::vector<std::string> want = {
      "tavrel_metrics_series_folded_total{tavrel_sip_active_calls} 6",
      "tavrel_metrics_series_folded_total{tavrel_sip_call_duration_seconds} 0",
      "tavrel_metrics_series_folded_total{tavrel_sip_call_failures_total} 0",
      "tavrel_metrics_series_folded_total{tavrel_sip_calls_total} 3",
      "tavrel_metrics_series_folded_total{tavrel_sip_messages_total} 0",
      "tavrel_metrics_series_folded_total{tavrel_sip_post_dial_delay_seconds} 0",
      "tavrel_metrics_series_folded_total{tavrel_sip_responses_total} 0",
      "tavrel_metrics_series_folded_total{tavrel_sip_sdp_messages_total} 0",
      "tavrel_metrics_series_folded_total{tavrel_sip_setup_time_seconds} 0",
      "tavrel_sip_active_calls{10.0.1.1,a.com,10.0.0.0,b.com} 0",
      "tavrel_sip_active_calls{10.0.1.1,a.com,10.0.0.1,b.com} 0",
      "tavrel_sip_active_calls{10.0.1.1,a.com,10.0.0.2,b.com} 0",
      "tavrel_sip_active_calls{other,other,other,other} 0",
      "tavrel_sip_calls_total{10.0.1.1,a.com,answered,10.0.0.0,b.com} 2",
      "tavrel_sip_calls_total{10.0.1.1,a.com,answered,10.0.0.1,b.com} 1",
      "tavrel_sip_calls_total{10.0.1.1,a.com,answered,10.0.0.2,b.com} 1",
      "tavrel_sip_calls_total{other,other,other,other,other} 3",
  };
  EXPECT_EQ(Series(Gather(*m)), want);
}

TEST(MetricsBound, ALabelSetOfOtherIsTheFoldedSeries) {
  CounterVec<2> v("c", "h", {"a", "b"});
  prometheus::Counter folds;
  // Room for a single series, with folds counted in the counter passed in.
  v.Bound({{}, 1, &folds});
  v.With("other", "other").Increment();  // below the bound: a series like any other
  // The one place is taken, so this folds into the existing "other" series and is the only fold
  // counted. The next line finds that series directly. The value ends at 3 with folds at 1.
  v.With("x", "y").Increment();
  v.With("other", "other").Increment();
  std::vector<prometheus::MetricFamily> fs;
  ASSERT_TRUE(v.Collect(fs));
  ASSERT_EQ(fs.at(0).metric.size(), 1u);
  EXPECT_EQ(fs[0].metric[0].counter.value, 3);
  EXPECT_EQ(folds.Value(), 1);
}

TEST(MetricsBound, FoldCountersStartAtZeroForExportedBoundedFamilies) {
  struct Case {
    bool sip, rtp;
    uint64_t max_series;
    size_t counters;  // series of tavrel_metrics_series_folded_total
  };
  // The SIP side has 9 bounded families, the 8 from TouchAll and call_failures, and the RTP side
  // has 13, which makes 22 together. A max_series of 0 sets no bound, so there are no fold
  // counters at all.
  const std::vector<Case> cases = {
      {true, true, 100000, 22},
      {true, false, 100000, 9},
      {false, true, 100000, 13},
      {true, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sip << c.rtp << " " << c.max_series);
    auto o = Only(false, c.sip, c.rtp);
    o.max_series = c.max_series;
    auto m = New("v", "r", o);
    size_t counters = 0;
    for (const auto& f : Gather(*m)) {
      if (f.name != "tavrel_metrics_series_folded_total") continue;
      EXPECT_EQ(f.type, prometheus::MetricType::Counter);
      for (const auto& s : f.metric) {
        EXPECT_EQ(s.counter.value, 0);
        EXPECT_EQ(s.label.at(0).name, "family");
        // With SIP off, every counter must name an RTP family, and the next line is the mirror
        // case. When both are on, both lines ask only for the common prefix.
        EXPECT_TRUE(s.label[0].value.starts_with(c.sip ? "tavrel_" : "tavrel_rtp_"));
        EXPECT_TRUE(s.label[0].value.starts_with(c.rtp ? "tavrel_" : "tavrel_sip_"));
        ++counters;
      }
    }
    EXPECT_EQ(counters, c.counters);
  }
  // Pins the defaults, so changing either one has to be a deliberate edit here too.
  EXPECT_EQ(Options{}.max_series, 100000u);
  EXPECT_TRUE(Options{}.ip_labels);
}

// The OpenMetrics text of m's registry: every family, series, value and exemplar.
std::string OpenMetricsOf(const Metrics& m) {
  // A failed gather gives an empty string, but the expectation has already failed by then, so two
  // empty results cannot pass as a match.
  auto g = m.Registry().Gather();
  EXPECT_TRUE(g) << (g ? "" : g.error().Text());
  std::string out;
  if (g) WriteOpenMetrics(*g, out);
  return out;
}

// One run of a harness: every family used, the call families from each source address given
// (past a bound of 2, the third address folds), exemplars, a store error and a dropped call.
void RecordRun(Metrics& m, const std::vector<std::string>& srcs, double value) {
  // This takes one series per family for 1.1.1.1. Under a bound of 2 the first address in srcs
  // gets the second place, and the rest of srcs folds.
  TouchAll(m);
  // A fixed time, because exemplar timestamps are part of the compared text and two runs stamped
  // by the clock would differ.
  const auto at = base::FromUnixNanos(1'700'000'000'000'000'000);
  for (const auto& src : srcs) {
    m.SIP().active_calls.With(src, "10.9.9.9", "a.com", "b.com").Increment();
    m.SIP().calls_total.With(src, "10.9.9.9", "a.com", "b.com", "answered").Increment(value);
    // The exemplar's id carries the address, so one left over from an earlier run would show up in
    // the text.
    m.SIP().setup_time.With(src, "10.9.9.9", "a.com", "b.com").Observe(value, "c-" + src, at);
    m.RTP().mos.With(src, "10.9.9.9", "a.com", "b.com", "PCMU").Observe(value, "c-" + src, at);
  }
  m.RTP().streams_evicted_total.With(srcs.at(0), "10.9.9.9", "a.com", "b.com").Increment(value);
  m.StoreErrors().With("get").Increment(value);
  m.CollectorSuccess().With("sip").Set(value);
  m.SIP().calls_dropped.Increment(value);
}

TEST(MetricsReset, ARegistryResetExportsWhatAFreshOneDoes) {
  struct Case {
    uint64_t max_series;
    bool ip_labels;
  };
  // A bound that folds, one that does not, none.
  for (const auto& c : {Case{2, true}, Case{100, true}, Case{0, false}}) {
    SCOPED_TRACE(testing::Message() << c.max_series << " " << c.ip_labels);
    Options o;
    o.exclude_exporter_metrics = true;
    o.max_series = c.max_series;
    o.ip_labels = c.ip_labels;
    auto reused = New("v", "r", o);
    // Never used before the first comparison, so it shows what an empty registry with the same
    // options exports.
    const auto fresh = New("v", "r", o);
    // Four addresses go past a bound of 2 and stay within 100. In the case without address labels
    // they all collapse into one series.
    RecordRun(*reused, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, 3);
    const std::string before = OpenMetricsOf(*reused);
    reused->Reset();
    EXPECT_EQ(OpenMetricsOf(*reused), OpenMetricsOf(*fresh));
    // Guards against an empty proof: if the run had recorded nothing, the equality above would
    // hold without Reset doing anything.
    EXPECT_NE(OpenMetricsOf(*reused), before);
    // The next run counts from nothing: new series at their first values, the bound over the
    // new label sets alone, folds counted on the exported fold counters.
    RecordRun(*reused, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}, 2);
    // The same run goes into both registries, with addresses the first run did not use. If Reset
    // kept old label sets against the bound, the reused registry would fold sooner than the fresh
    // one and the texts would differ.
    RecordRun(*fresh, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}, 2);
    EXPECT_EQ(OpenMetricsOf(*reused), OpenMetricsOf(*fresh));
  }
}

TEST(MetricsRegistry, RefusesDuplicateAndInvalidNames) {
  Registry r;
  // The second registration below has the same name but no labels. It is refused all the same, so
  // the name alone is enough to clash.
  auto a = std::make_shared<GaugeVec<1>>("dup_name", "h", std::array<std::string_view, 1>{"x"});
  ASSERT_TRUE(r.Register(a));
  auto st =
      r.Register(std::make_shared<GaugeVec<0>>("dup_name", "h", std::array<std::string_view, 0>{}));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("duplicate"));
  // Label names that begin with two underscores are reserved in Prometheus.
  EXPECT_FALSE(r.Register(
      std::make_shared<GaugeVec<1>>("ok_name", "h", std::array<std::string_view, 1>{"__x"})));
}

// A collector that reports whatever families the test gives it.
class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(std::vector<prometheus::MetricFamily> fs, base::Status st = {})
      : fs_(std::move(fs)), st_(std::move(st)) {}
  // Nothing is announced at registration, so Register succeeds even for a broken family and the
  // fault can only surface in Gather.
  void Describe(std::vector<Desc>&) const override {}
  base::Status Collect(std::vector<prometheus::MetricFamily>& out) const override {
    // Families are appended before the status is returned, so one collector can deliver data and
    // an error together.
    out.insert(out.end(), fs_.begin(), fs_.end());
    return st_;
  }

 private:
  std::vector<prometheus::MetricFamily> fs_;
  base::Status st_;
};

prometheus::MetricFamily GaugeFamily(std::string name,
                                     std::vector<std::vector<prometheus::ClientMetric::Label>> ls) {
  prometheus::MetricFamily f{std::move(name), "help", prometheus::MetricType::Gauge, {}};
  // Each entry of ls is one series. A list with one empty entry, {{}}, therefore gives a single
  // series without labels, while {} gives a family with no series.
  for (auto& l : ls) {
    f.metric.emplace_back();
    f.metric.back().label = std::move(l);
  }
  return f;
}

TEST(MetricsRegistry, GatherSortsAndRefusesBrokenSeries) {
  {
    Registry r;
    // Given out of order on purpose. The family without any series must vanish from the result,
    // and the other two must come out sorted.
    ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(
        std::vector{GaugeFamily("zz", {{{"a", "2"}}, {{"a", "10"}}, {{"a", "1"}}}),
                    GaugeFamily("aa", {{}}), GaugeFamily("empty", {})})));
    auto fs = r.Gather();
    ASSERT_TRUE(fs);
    EXPECT_THAT(Names(*fs), ElementsAre("aa", "zz"));
    std::vector<std::string> order;
    for (const auto& m : (*fs)[1].metric) order.push_back(m.label[0].value);
    // Label values sort as text, not as numbers, so "10" comes before "2".
    EXPECT_THAT(order, ElementsAre("1", "10", "2"));
  }
  struct Case {
    const char* name;
    prometheus::MetricFamily family;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"DuplicateSeries", GaugeFamily("g", {{{"a", "x"}}, {{"a", "x"}}}),
       "was collected before with the same name and label values"},
      {"InvalidUTF8", GaugeFamily("g", {{{"a", "\xc3"}}}), "not valid UTF-8"},
      {"InvalidName", GaugeFamily("0g", {{}}), "invalid name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    // Registration passes for all three broken families, as Describe reports nothing; the asserts
    // that follow expect Gather to refuse them.
    ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(std::vector{c.family})));
    auto fs = r.Gather();
    ASSERT_FALSE(fs);
    EXPECT_THAT(fs.error().Text(), ::testing::StartsWith("1 error(s) occurred:\n* "));
    EXPECT_THAT(fs.error().Text(), ::testing::HasSubstr(c.want));
  }
  Registry r;
  // The family itself is valid here. The collector's own error is enough to make Gather fail, so
  // its caller gets the error text and no families.
  ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(std::vector{GaugeFamily("g", {{}})},
                                                          base::Fail("read /proc/self/stat"))));
  auto fs = r.Gather();
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().Text(), "1 error(s) occurred:\n* read /proc/self/stat");
}

}  // namespace
}  // namespace tavrel::metrics
