/*
 * Checks the output side of metrics: number formatting, the text, OpenMetrics and protobuf
 * writers, the choice of format and compression from request headers, and gzip itself. The three
 * writer tests start from the same sample families, so their expected results show how the formats
 * differ. Text and OpenMetrics output is compared whole, while protobuf output is split into
 * messages and parsed back with the generated classes. The header tests are tables of inputs and
 * expected choices. No state is shared between tests.
 */
#include "metrics/exposition.h"

#include <zlib.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics.pb.h"

namespace tavrel::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The fewest digits that read back as the same double are used, which is why 0.1 + 0.2 needs
// seventeen. 123456 is written plainly but 1e6 gets an exponent, as does 0.00001 but not 0.0001.
// The largest uint64_t rounds to 2^64 when converted, hence 1.8446744073709552e+19.
TEST(ExpositionFloat, ShortestRoundTripForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5, "2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-42.5, "-42.5"},
      {static_cast<double>(std::numeric_limits<uint64_t>::max()), "1.8446744073709552e+19"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    AppendFloat(out, v);
    // Comparing strings tells -0 from 0 and lets NaN match; comparing doubles would do neither.
    EXPECT_EQ(out, want) << v;
  }
}

// One family of each kind, with label values that need escaping.
std::vector<MetricFamily> Sample() {
  std::vector<MetricFamily> fs;
  MetricFamily c{"x_requests_total", "Requests \"seen\"\\ here\nnext.", MetricType::Counter, {}};
  c.metric.resize(1);
  c.metric[0].label = {{"path", "a\"b\\c\nd"}};
  c.metric[0].counter.value = 3;
  fs.push_back(c);
  // Has no labels, so its sample line must come out without braces.
  MetricFamily g{"x_temp", "Temperature.", MetricType::Gauge, {}};
  g.metric.resize(1);
  g.metric[0].gauge.value = 0.5;
  fs.push_back(g);
  MetricFamily h{"x_wait_seconds", "Wait.", MetricType::Histogram, {}};
  h.metric.resize(1);
  h.metric[0].label = {{"q", "1"}};
  h.metric[0].histogram.sample_count = 3;
  h.metric[0].histogram.sample_sum = 2.75;
  // Each pair is the cumulative count, then the upper bound. The last count equals sample_count,
  // as +Inf covers every observation.
  h.metric[0].histogram.bucket = {{1, 0.5}, {2, 1}, {3, INFINITY}};
  fs.push_back(h);
  MetricFamily s{"x_size", "Size.", MetricType::Summary, {}};
  s.metric.resize(1);
  s.metric[0].summary.sample_count = 2;
  s.metric[0].summary.sample_sum = 10;
  s.metric[0].summary.quantile = {{0.5, 4}, {0.99, 6}};
  fs.push_back(s);
  return fs;
}

// Escaping depends on the place: HELP escapes the backslash and the newline but leaves quotes
// alone, while a label value escapes quotes too.
TEST(ExpositionText, WritesTheTextFormat) {
  std::string out;
  WriteText(Sample(), out);
  EXPECT_EQ(out,
            "# HELP x_requests_total Requests \"seen\"\\\\ here\\nnext.\n"
            "# TYPE x_requests_total counter\n"
            "x_requests_total{path=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP x_temp Temperature.\n"
            "# TYPE x_temp gauge\n"
            "x_temp 0.5\n"
            "# HELP x_wait_seconds Wait.\n"
            "# TYPE x_wait_seconds histogram\n"
            "x_wait_seconds_bucket{q=\"1\",le=\"0.5\"} 1\n"
            "x_wait_seconds_bucket{q=\"1\",le=\"1\"} 2\n"
            "x_wait_seconds_bucket{q=\"1\",le=\"+Inf\"} 3\n"
            "x_wait_seconds_sum{q=\"1\"} 2.75\n"
            "x_wait_seconds_count{q=\"1\"} 3\n"
            "# HELP x_size Size.\n"
            "# TYPE x_size summary\n"
            "x_size{quantile=\"0.5\"} 4\n"
            "x_size{quantile=\"0.99\"} 6\n"
            "x_size_sum 10\n"
            "x_size_count 2\n");
}

// The added line takes its value from sample_count, 5, not from the last given bucket, 1.
TEST(ExpositionText, AddsTheInfBucketWhenMissing) {
  MetricFamily h{"h", "H.", MetricType::Histogram, {}};
  h.metric.resize(1);
  h.metric[0].histogram.sample_count = 5;
  h.metric[0].histogram.bucket = {{1, 0.5}};
  std::string out;
  WriteText({h}, out);
  EXPECT_NE(out.find("h_bucket{le=\"+Inf\"} 5\n"), std::string::npos) << out;
}

// Differences from the text format: the counter's HELP and TYPE lines drop "_total" while its
// sample keeps it, quotes in HELP are escaped, whole floats gain ".0" (3 becomes 3.0, le="1"
// becomes le="1.0") and "# EOF" ends the output. Bucket and observation counts stay integers.
TEST(ExpositionOpenMetrics, WritesOpenMetrics) {
  std::string out;
  WriteOpenMetrics(Sample(), out);
  EXPECT_EQ(out,
            "# HELP x_requests Requests \\\"seen\\\"\\\\ here\\nnext.\n"
            "# TYPE x_requests counter\n"
            "x_requests_total{path=\"a\\\"b\\\\c\\nd\"} 3.0\n"
            "# HELP x_temp Temperature.\n"
            "# TYPE x_temp gauge\n"
            "x_temp 0.5\n"
            "# HELP x_wait_seconds Wait.\n"
            "# TYPE x_wait_seconds histogram\n"
            "x_wait_seconds_bucket{q=\"1\",le=\"0.5\"} 1\n"
            "x_wait_seconds_bucket{q=\"1\",le=\"1.0\"} 2\n"
            "x_wait_seconds_bucket{q=\"1\",le=\"+Inf\"} 3\n"
            "x_wait_seconds_sum{q=\"1\"} 2.75\n"
            "x_wait_seconds_count{q=\"1\"} 3\n"
            "# HELP x_size Size.\n"
            "# TYPE x_size summary\n"
            "x_size{quantile=\"0.5\"} 4.0\n"
            "x_size{quantile=\"0.99\"} 6.0\n"
            "x_size_sum 10.0\n"
            "x_size_count 2\n"
            "# EOF\n");
}

// Messages follow each other with only a length in front of each, so the loop has to read that
// length to find where the next one starts.
TEST(ExpositionProtobuf, DelimitedMessagesParseBack) {
  std::string out;
  WriteProtobuf(Sample(), out);
  std::vector<io::prometheus::client::MetricFamily> got;
  size_t pos = 0;
  while (pos < out.size()) {
    uint64_t len = 0;
    int shift = 0;
    // The length is a varint: seven bits per byte, lowest group first, with the high bit set while
    // more bytes follow. For example, the bytes AC 02 give 44 + (2 << 7) = 300.
    while (true) {
      ASSERT_LT(pos, out.size());
      const auto b = static_cast<uint8_t>(out[pos++]);
      len |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    // Checked before parsing, so a length that is too large fails the test instead of reading past
    // the buffer.
    ASSERT_LE(pos + len, out.size());
    io::prometheus::client::MetricFamily f;
    ASSERT_TRUE(f.ParseFromArray(out.data() + pos, static_cast<int>(len)));
    got.push_back(f);
    pos += len;
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name(), "x_requests_total");
  EXPECT_EQ(got[0].type(), io::prometheus::client::COUNTER);
  EXPECT_EQ(got[0].metric(0).label(0).value(), "a\"b\\c\nd");
  EXPECT_EQ(got[0].metric(0).counter().value(), 3);
  EXPECT_EQ(got[1].metric(0).gauge().value(), 0.5);
  const auto& h = got[2].metric(0).histogram();
  EXPECT_EQ(h.sample_count(), 3u);
  EXPECT_EQ(h.sample_sum(), 2.75);
  // The sample has three buckets; the +Inf one is left out because sample_count already carries
  // its count.
  ASSERT_EQ(h.bucket_size(), 2);  // +Inf is implicit
  EXPECT_EQ(h.bucket(1).upper_bound(), 1);
  EXPECT_EQ(h.bucket(1).cumulative_count(), 2u);
  EXPECT_EQ(got[3].type(), io::prometheus::client::SUMMARY);
  EXPECT_EQ(got[3].metric(0).summary().quantile(1).quantile(), 0.99);
}

// The flag om says whether OpenMetrics may be chosen at all; when it is false, a request for it
// falls back to text. Entries with an unsupported version or proto are passed over, so protobuf at
// q=0.1 wins against text version 0.0.5. Otherwise the higher weight wins, a missing q counts as
// 1, and text is the answer when nothing fits.
TEST(ExpositionNegotiate, AcceptHeaders) {
  const std::string proto =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  struct Case {
    std::string accept;
    bool om;
    Format want;
  };
  const std::vector<Case> cases = {
      {"", true, Format::kText},
      {"*/*", true, Format::kText},
      {"text/plain", true, Format::kText},
      {"application/openmetrics-text", true, Format::kOpenMetrics},
      {"application/openmetrics-text", false, Format::kText},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", true, Format::kOpenMetrics},
      {"application/openmetrics-text; version=2.0.0", true, Format::kText},
      {proto, true, Format::kProtobuf},
      {proto + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1", true, Format::kProtobuf},
      // What Prometheus 2.x sends by default.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       true, Format::kOpenMetrics},
      {"text/plain;q=0.2, application/openmetrics-text;q=0.9", true, Format::kOpenMetrics},
      {"text/plain;version=0.0.5, " + proto + ";q=0.1", true, Format::kProtobuf},
      {"application/vnd.google.protobuf;proto=other;encoding=delimited", true, Format::kText},
      {"garbage/a/b, ;;;, =,", true, Format::kText},
  };
  for (const auto& c : cases) EXPECT_EQ(Negotiate(c.accept, c.om), c.want) << c.accept;
}

// A weight runs from 0 to 1 with at most three decimals, and 0 means refused. A malformed entry
// counts as absent, so in "gzip;q=abc, *" the star decides and gzip is accepted. Names are matched
// without regard to case, including the q parameter.
TEST(ExpositionGzip, AcceptEncodingWeights) {
  struct Case {
    std::string header;
    bool gzip;
  };
  const std::vector<Case> cases = {
      {"GZip", true},
      {" gzip ; q=0.5 ", true},
      {"gzip;level=1", true},
      {"gzip;q=0.001", true},
      {"gzip;q=1.000", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;Q=0.", false},
      {"br;q=1, gzip;q=0", false},
      // A named gzip decides over "*", in either order.
      {"gzip;q=0, *", false},
      {"*;q=1, gzip;q=0", false},
      {"*;q=0, gzip", true},
      {"*", true},
      {"br, *;q=0.1", true},
      {"*;q=0", false},
      // Malformed weights leave their entry out.
      {"gzip;q=1.5", false},
      {"gzip;q=1.001", false},
      {"gzip;q=0.0001", false},
      {"gzip;q=.5", false},
      {"gzip;q=", false},
      {"gzip;q=abc, *", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GzipAccepted(c.header), c.gzip) << c.header;
}

// An empty header does not allow gzip, and "x-gzip" is not taken as another name for it.
TEST(ExpositionGzip, AcceptEncodingAndRoundTrip) {
  EXPECT_TRUE(GzipAccepted("gzip"));
  EXPECT_TRUE(GzipAccepted("deflate, gzip;q=1.0, *;q=0.5"));
  EXPECT_FALSE(GzipAccepted(""));
  EXPECT_FALSE(GzipAccepted("identity, deflate"));
  EXPECT_FALSE(GzipAccepted("x-gzip"));

  const std::string in(100000, 'a');
  const std::string z = Gzip(in);
  ASSERT_GT(z.size(), 2u);
  // These two bytes open every gzip stream; a bare zlib or deflate stream would fail here.
  EXPECT_EQ(static_cast<uint8_t>(z[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(z[1]), 0x8b);
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib accept only the gzip wrapper.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The ten spare bytes let output that is too long show up as a mismatch, instead of ending
  // exactly at the expected size.
  std::string back(in.size() + 10, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(back.data());
  zs.avail_out = static_cast<uInt>(back.size());
  // Z_FINISH asks for everything in one call, which needs room for the whole output. Z_STREAM_END
  // also means that the checksum and length in the gzip trailer matched.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Drops the unused tail, so the comparison covers exactly the bytes that were produced.
  back.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(back, in);
}

}  // namespace
}  // namespace tavrel::metrics
