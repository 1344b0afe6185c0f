// Exemplars: per bucket the latest observation that named a call, carried through the registry
// to the OpenMetrics writer.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace tavrel::metrics {
namespace {

using namespace std::chrono_literals;

// The half second makes the fraction visible: this instant is written as 1700000000.5, so a writer
// that dropped milliseconds would fail the comparisons below.
const base::TimePoint kT = base::TimePoint{} + 1'700'000'000s + 500ms;

// Bounds 0.5 and 1 give three buckets once +Inf is added. Each call returns a new family, so
// observations do not carry over between tests.
std::shared_ptr<Vec<ExemplarHistogram, 1>> Family() {
  return std::make_shared<Vec<ExemplarHistogram, 1>>(
      "test_delay_seconds", "Delay.", std::array<std::string_view, 1>{"peer"},
      SeriesOptions<ExemplarHistogram>{{0.5, 1}, "call_id"});
}

// Gathers with the default argument, which keeps exemplars, so the result covers the registry and
// the writer together.
std::string OpenMetricsOf(const Registry& r) {
  auto g = r.Gather();
  EXPECT_TRUE(g);
  std::string out;
  WriteOpenMetrics(*g, out);
  return out;
}

TEST(Exemplars, EachBucketShowsItsLatestCall) {
  auto fam = Family();
  Registry r;
  ASSERT_TRUE(r.Register(fam));
  ExemplarHistogram& h = fam->With("a");
  h.Observe(0.3, "call-1", kT);
  h.Observe(0.4, "call-2", kT + 1s);  // same bucket, later: replaces call-1
  h.Observe(0.5, "call-3", kT + 2s);  // a bound belongs to its own bucket
  h.Observe(7, "call-4", kT + 3s);    // +Inf
  h.Observe(0.8);                     // no call: counted, exemplar of le="1" stays empty
  // A second label value has its own buckets and exemplars: call-5 must show up under peer "b"
  // only.
  fam->With("b").Observe(0.9, "call-5", kT);

  // Counts are cumulative but exemplars are not. For peer "a", three values are at or below 0.5,
  // 0.8 makes four and 7 makes five, while +Inf shows call-4 only because 7 itself landed there.
  // The sum is 0.3 + 0.4 + 0.5 + 7 + 0.8 = 9.
  EXPECT_EQ(OpenMetricsOf(r),
            "# HELP test_delay_seconds Delay.\n"
            "# TYPE test_delay_seconds histogram\n"
            "test_delay_seconds_bucket{peer=\"a\",le=\"0.5\"} 3 # {call_id=\"call-3\"} 0.5 "
            "1700000002.5\n"
            "test_delay_seconds_bucket{peer=\"a\",le=\"1.0\"} 4\n"
            "test_delay_seconds_bucket{peer=\"a\",le=\"+Inf\"} 5 # {call_id=\"call-4\"} 7.0 "
            "1700000003.5\n"
            "test_delay_seconds_sum{peer=\"a\"} 9.0\n"
            "test_delay_seconds_count{peer=\"a\"} 5\n"
            "test_delay_seconds_bucket{peer=\"b\",le=\"0.5\"} 0\n"
            "test_delay_seconds_bucket{peer=\"b\",le=\"1.0\"} 1 # {call_id=\"call-5\"} 0.9 "
            "1700000000.5\n"
            "test_delay_seconds_bucket{peer=\"b\",le=\"+Inf\"} 1\n"
            "test_delay_seconds_sum{peer=\"b\"} 0.9\n"
            "test_delay_seconds_count{peer=\"b\"} 1\n"
            "# EOF\n");

  // The Prometheus text format has no exemplars, so a text scrape may skip collecting them.
  auto g = r.Gather();
  ASSERT_TRUE(g);
  std::string text;
  WriteText(*g, text);
  // The HELP and TYPE lines start with '#', so the search begins at the first bucket line. This
  // works because the registry holds a single family.
  EXPECT_EQ(text.find('#', text.find("_bucket")), std::string::npos) << text;
  auto skipped = r.Gather(Exemplars::kSkip);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->exemplars.empty());
  std::string text_skipped;
  WriteText(*skipped, text_skipped);
  EXPECT_EQ(text_skipped, text);
}

// OpenMetrics caps an exemplar's label set at 128 code points, names included: call_id (7)
// leaves 121 for the value, counted in code points, never cutting a character in two.
TEST(Exemplars, LongCallIDsAreCutToTheLabelSetLimit) {
  struct Case {
    std::string id;
    std::string want;
  };
  // 200 characters of two bytes each. The expected cut keeps 121 of them, which is 242 bytes;
  // cutting at 121 bytes would split a character.
  std::string e_acute;
  for (int i = 0; i < 200; ++i) e_acute += "\xC3\xA9";
  const Case cases[] = {
      {std::string(121, 'x'), std::string(121, 'x')},
      {std::string(122, 'x'), std::string(121, 'x')},
      {e_acute, e_acute.substr(0, 2 * 121)},
      {"ab\xFF", "ab\xEF\xBF\xBD"},  // invalid UTF-8 replaced as in label values
  };
  for (const auto& c : cases) {
    const SeriesOptions<ExemplarHistogram> opts{{1}, "call_id"};
    ExemplarHistogram h(opts);
    h.Observe(0.5, c.id, kT);
    const SeriesExemplars ex = h.Exemplars();
    // One bound plus +Inf makes two slots, and 0.5 falls into the first. The size is asserted
    // because ex[0] is read next.
    ASSERT_EQ(ex.size(), 2u);
    ASSERT_TRUE(ex[0].has_value());
    EXPECT_EQ(ex[0]->label.value, c.want) << c.id.size();
  }
}

TEST(Exemplars, TruncateCodePointsCountsCharactersNotBytes) {
  EXPECT_EQ(TruncateCodePoints("abc", 2), "ab");
  EXPECT_EQ(TruncateCodePoints("abc", 3), "abc");
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xACb"
  // would be read as one escape. The limit of 2 keeps "a" and the euro sign, four bytes in all.
  EXPECT_EQ(TruncateCodePoints("a\xE2\x82\xAC"
                               "b",
                               2),
            "a\xE2\x82\xAC");  // euro sign: 3 bytes
  EXPECT_EQ(TruncateCodePoints("\xF0\x9F\x93\x9E", 0), "");
}

// The five call histograms of the monitor carry call_id exemplars; the others none.
TEST(Exemplars, TheCallHistogramsOfTheMonitorNameTheCall) {
  Metrics m("v", "r", Options{.exclude_exporter_metrics = true});
  // The codec is passed last to With further down but written first: the output has label names in
  // alphabetical order, whatever the argument order.
  m.SIP().post_dial_delay.With("", "", "a", "b").Observe(1.5, "c-pdd", kT);
  m.SIP().setup_time.With("", "", "a", "b").Observe(3, "c-setup", kT);
  // Observed without a call, so this histogram has a counted bucket but nothing to show as an
  // exemplar.
  m.SIP().call_duration.With("", "", "a", "b").Observe(30);
  m.RTP().jitter.With("", "", "a", "b").Observe(0.002, "c-jitter", kT);
  m.RTP().loss_ratio.With("", "", "a", "b").Observe(0.01, "c-loss", kT);
  m.RTP().mos.With("", "", "a", "b", "PCMU").Observe(4.1, "c-mos", kT);
  const std::string om = OpenMetricsOf(m.Registry());
  // Each line names the first bucket that holds the value: 1.5 goes to le="2.0", and 0.01 stays in
  // le="0.01" because it equals the bound.
  for (const char* want :
       {"tavrel_sip_post_dial_delay_seconds_bucket{dst_ip=\"\",from_domain=\"a\",src_ip=\"\","
        "to_domain=\"b\",le=\"2.0\"} 1 # {call_id=\"c-pdd\"} 1.5 1700000000.5\n",
        "tavrel_sip_setup_time_seconds_bucket{dst_ip=\"\",from_domain=\"a\",src_ip=\"\","
        "to_domain=\"b\",le=\"5.0\"} 1 # {call_id=\"c-setup\"} 3.0 1700000000.5\n",
        "tavrel_rtp_jitter_seconds_bucket{dst_ip=\"\",from_domain=\"a\",src_ip=\"\","
        "to_domain=\"b\",le=\"0.005\"} 1 # {call_id=\"c-jitter\"} 0.002 1700000000.5\n",
        "tavrel_rtp_packet_loss_ratio_bucket{dst_ip=\"\",from_domain=\"a\",src_ip=\"\","
        "to_domain=\"b\",le=\"0.01\"} 1 # {call_id=\"c-loss\"} 0.01 1700000000.5\n",
        "tavrel_rtp_mos_bucket{codec=\"PCMU\",dst_ip=\"\",from_domain=\"a\",src_ip=\"\","
        "to_domain=\"b\",le=\"4.5\"} 1 # {call_id=\"c-mos\"} 4.1 1700000000.5\n"}) {
    EXPECT_NE(om.find(want), std::string::npos) << want << "\nin\n" << om;
  }
  const auto dur = om.find("# HELP tavrel_sip_call_duration_seconds");
  ASSERT_NE(dur, std::string::npos);
  // Cuts out one family, up to the next HELP line. Starting at dur + 1 keeps the search from
  // finding this family's own HELP again. If the family is the last one, find returns npos and
  // substr stops at the end of the text.
  const std::string block = om.substr(dur, om.find("# HELP", dur + 1) - dur);
  // Without this check, an empty or wrong block would pass the next one.
  EXPECT_NE(block.find("_bucket"), std::string::npos);
  EXPECT_EQ(block.find(" # {"), std::string::npos) << "no exemplar on the duration histogram";
}

}  // namespace
}  // namespace tavrel::metrics
