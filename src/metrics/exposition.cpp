/*
 * Turns gathered metric families into one of three wire formats, picks the format and gzip from
 * request headers, and compresses the result. The writers append to the caller's string: the two
 * text writers reserve an estimated size and build their sample lines through AppendSeries, while
 * the protobuf writer fills a message and puts its length in front. One label buffer is handed
 * down through the text writers so that its memory is reused between series. Negotiate takes its
 * order of preference from ParseAccept, and GzipAccepted splits its own header with the same
 * SplitEach. No state is kept between calls.
 */
#include "metrics/exposition.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include "metrics.pb.h"

namespace tavrel::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Help text: backslash and newline escaped; kOpenMetrics also escapes the double quote. Label
// values escape all three in both formats.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  // start marks the first byte not yet copied, so plain runs go out in one append. With quotes
  // set, a"b is written as a, then \" and then b.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quotes)) continue;
    out.append(s.data() + start, i - start);
    out += '\\';
    out += c == '\n' ? 'n' : c;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

template <typename U>
void AppendUint(std::string& out, U v) {
  // A 64-bit integer needs at most 20 characters. to_chars writes no terminating zero, so the
  // length comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// kOpenMetrics numbers: like the text format, but a whole number keeps a ".0".
void AppendOMFloat(std::string& out, double v) {
  const size_t start = out.size();
  AppendFloat(out, v);
  // The search covers just the part appended here, since a point earlier in out would hide a
  // missing one. 5 becomes "5.0", while "0.5" and "1e+06" stay as they are.
  const std::string_view s(out.data() + start, out.size() - start);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

using FloatWriter = void (*)(std::string&, double);

// The label pairs of m as they appear between the braces: a="x",b="y".
void RenderLabels(const ClientMetric& m, std::string& out) {
  // Clearing first lets the caller reuse the buffer and makes the emptiness test below a way to
  // spot the first label, which gets no comma.
  out.clear();
  for (const auto& l : m.label) {
    if (!out.empty()) out += ',';
    out.append(l.name).append("=\"");
    AppendEscaped(out, l.value, true);
    out += '"';
  }
}

// name+suffix{labels[,extra="x"]}
void AppendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  std::string_view labels, std::string_view extra_name, double extra_value,
                  FloatWriter fw) {
  out.append(name).append(suffix);
  // A series with neither labels nor an extra pair gets no braces. With an empty extra_name the
  // extra_value is ignored, which is why callers pass 0 there.
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  out.append(labels);
  if (!extra_name.empty()) {
    if (!labels.empty()) out += ',';
    out.append(extra_name).append("=\"");
    // fw decides how a bound looks: 5 is written le="5" through AppendFloat and le="5.0" through
    // AppendOMFloat.
    fw(out, extra_value);
    out += '"';
  }
  out += '}';
}

// A generous guess of the exposition's size, so the output grows once.
size_t EstimateSize(const std::vector<MetricFamily>& families) {
  size_t n = 0;
  for (const auto& f : families) {
    n += 2 * f.name.size() + f.help.size() + 32;
    for (const auto& m : f.metric) {
      // Two bytes for the braces; each label then adds four for the equals sign, the two quotes
      // and the comma.
      size_t labels = 2;
      for (const auto& l : m.label) labels += l.name.size() + l.value.size() + 4;
      // Besides its buckets a histogram has _sum, _count and perhaps an added +Inf line. Four
      // buckets without labels under a 10-byte name give 7 * (10 + 2 + 48) = 420 bytes. The sum is
      // used as a reserve hint, so a low guess costs a reallocation, not correctness.
      const size_t lines = f.type == MetricType::Histogram ? m.histogram.bucket.size() + 3
                           : f.type == MetricType::Summary ? m.summary.quantile.size() + 2
                                                           : 1;
      n += lines * (f.name.size() + labels + 48);
    }
  }
  return n;
}

void AppendTimestamp(std::string& out, const ClientMetric& m) {
  // Zero stands for no timestamp; the line then ends after its value.
  if (m.timestamp_ms == 0) return;
  out += ' ';
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, m.timestamp_ms);
  out.append(buf, r.ptr);
}

std::string_view TextType(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Histogram:
      return "histogram";
    default:
      return "untyped";
  }
}

double Scalar(const MetricFamily& f, const ClientMetric& m) {
  switch (f.type) {
    case MetricType::Counter:
      return m.counter.value;
    case MetricType::Gauge:
      return m.gauge.value;
    default:
      return m.untyped.value;
  }
}

// Tells whether a histogram lists its +Inf bucket itself. The text writers add the bucket when it
// is missing, while FillProto leaves it out.
bool IsInfBucket(const ClientMetric::Bucket& b) {
  return std::isinf(b.upper_bound) && b.upper_bound > 0;
}

void WriteTextFamily(const MetricFamily& f, std::string& out, std::string& labels) {
  out.append("# HELP ").append(f.name).append(" ");
  AppendEscaped(out, f.help, false);
  out.append("\n# TYPE ").append(f.name).append(" ").append(TextType(f.type)).append("\n");
  for (const auto& m : f.metric) {
    RenderLabels(m, labels);
    // Puts a whole sample line together, so value, timestamp and newline keep one order for all
    // types. An empty extra leaves out the quantile or le pair.
    auto line = [&](std::string_view suffix, std::string_view extra, double extra_v, double v) {
      AppendSeries(out, f.name, suffix, labels, extra, extra_v, AppendFloat);
      out += ' ';
      AppendFloat(out, v);
      AppendTimestamp(out, m);
      out += '\n';
    };
    switch (f.type) {
      case MetricType::Summary:
        for (const auto& q : m.summary.quantile) line("", "quantile", q.quantile, q.value);
        line("_sum", "", 0, m.summary.sample_sum);
        // Counts pass through a double here and follow the text format's number style: 1234567
        // prints as 1.234567e+06.
        line("_count", "", 0, static_cast<double>(m.summary.sample_count));
        break;
      case MetricType::Histogram: {
        bool inf = false;
        for (const auto& b : m.histogram.bucket) {
          line("_bucket", "le", b.upper_bound, static_cast<double>(b.cumulative_count));
          inf = inf || IsInfBucket(b);
        }
        // The text format expects a +Inf bucket, whose count equals the total. A histogram without
        // buckets still gets this one.
        if (!inf) {
          line("_bucket", "le", INFINITY, static_cast<double>(m.histogram.sample_count));
        }
        line("_sum", "", 0, m.histogram.sample_sum);
        line("_count", "", 0, static_cast<double>(m.histogram.sample_count));
        break;
      }
      default:
        line("", "", 0, Scalar(f, m));
    }
  }
}

// Unix seconds with the fraction in decimal, exact to the nanosecond: "1700000000.5".
void AppendTimestampSeconds(std::string& out, int64_t ns) {
  constexpr int64_t kNanos = 1'000'000'000;
  int64_t secs = ns / kNanos;
  int64_t frac = ns % kNanos;
  if (frac < 0) {
    frac += kNanos;
    --secs;
  }
  AppendUint(out, secs);
  if (frac == 0) return;
  char digits[9];
  // Filling from the right keeps leading zeros: 5 ns gives 000000005. The trimming below must
  // stop, because frac was not zero and so some digit is not '0'. For half a second the digits are
  // 500000000 and n drops to 1.
  for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  size_t n = 9;
  while (digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, n);
}

// " # {name="value"} value timestamp": an exemplar after a bucket's count.
void AppendExemplar(std::string& out, const Exemplar& e) {
  out.append(" # {").append(e.label.name).append("=\"");
  AppendEscaped(out, e.label.value, true);
  out.append("\"} ");
  AppendOMFloat(out, e.value);
  if (e.timestamp_ns != 0) {
    out += ' ';
    AppendTimestampSeconds(out, e.timestamp_ns);
  }
}

// The exemplars of series m of family f, or null.
const SeriesExemplars* FindExemplars(const ExemplarMap* ex, const MetricFamily& f,
                                     const ClientMetric& m) {
  // Only histograms carry exemplars here, and a null or empty map returns before the cost of
  // building a key.
  if (ex == nullptr || ex->empty() || f.type != MetricType::Histogram) return nullptr;
  const auto it = ex->find(ExemplarKey(f.name, m.label));
  return it == ex->end() ? nullptr : &it->second;
}

void WriteOMFamily(const MetricFamily& f, const ExemplarMap* ex, std::string& out,
                   std::string& labels) {
  std::string_view name = f.name;
  // OpenMetrics declares a counter family without _total: requests_total is announced as requests,
  // and the suffix comes back on the sample line. name is a view, so f.name stays whole, and
  // comparing the two lengths later tells whether the suffix was cut.
  if (f.type == MetricType::Counter && name.ends_with("_total")) name.remove_suffix(6);
  out.append("# HELP ").append(name).append(" ");
  AppendEscaped(out, f.help, true);
  out.append("\n# TYPE ").append(name).append(" ");
  // OpenMetrics says "unknown" where the older text format says "untyped".
  out.append(f.type == MetricType::Untyped ? "unknown" : TextType(f.type)).append("\n");
  for (const auto& m : f.metric) {
    RenderLabels(m, labels);
    auto start = [&](std::string_view suffix, std::string_view extra, double extra_v) {
      AppendSeries(out, name, suffix, labels, extra, extra_v, AppendOMFloat);
      out += ' ';
    };
    auto float_line = [&](std::string_view suffix, std::string_view extra, double extra_v,
                          double v) {
      start(suffix, extra, extra_v);
      AppendOMFloat(out, v);
      out += '\n';
    };
    // Counts are printed as integers, without the ".0" of float_line and without rounding through
    // a double. e is null when the series has no slot for the bucket, and points to an empty
    // optional when the slot holds no exemplar.
    auto count_line = [&](std::string_view suffix, std::string_view extra, double extra_v,
                          uint64_t v, const std::optional<Exemplar>* e = nullptr) {
      start(suffix, extra, extra_v);
      AppendUint(out, v);
      if (e != nullptr && e->has_value()) AppendExemplar(out, **e);
      out += '\n';
    };
    switch (f.type) {
      case MetricType::Counter:
        float_line(name.size() == f.name.size() ? "" : "_total", "", 0, m.counter.value);
        break;
      case MetricType::Summary:
        for (const auto& q : m.summary.quantile) float_line("", "quantile", q.quantile, q.value);
        float_line("_sum", "", 0, m.summary.sample_sum);
        count_line("_count", "", 0, m.summary.sample_count);
        break;
      case MetricType::Histogram: {
        const SeriesExemplars* se = FindExemplars(ex, f, m);
        // Exemplars are matched to buckets by position, so both sequences must keep the same
        // order. A position past the end of the stored slots gives null.
        const auto slot = [&](size_t i) {
          return se != nullptr && i < se->size() ? &(*se)[i] : nullptr;
        };
        bool inf = false;
        for (size_t i = 0; i < m.histogram.bucket.size(); ++i) {
          const auto& b = m.histogram.bucket[i];
          count_line("_bucket", "le", b.upper_bound, b.cumulative_count, slot(i));
          inf = inf || IsInfBucket(b);
        }
        if (!inf) {
          // The added bucket takes the slot just past the listed ones: with buckets 0 to 3 it is
          // slot 4.
          count_line("_bucket", "le", INFINITY, m.histogram.sample_count,
                     slot(m.histogram.bucket.size()));
        }
        float_line("_sum", "", 0, m.histogram.sample_sum);
        count_line("_count", "", 0, m.histogram.sample_count);
        break;
      }
      default:
        float_line("", "", 0, Scalar(f, m));
    }
  }
}

io::prometheus::client::MetricType ProtoType(MetricType t) {
  using PT = io::prometheus::client::MetricType;
  switch (t) {
    case MetricType::Counter:
      return PT::COUNTER;
    case MetricType::Gauge:
      return PT::GAUGE;
    case MetricType::Summary:
      return PT::SUMMARY;
    case MetricType::Histogram:
      return PT::HISTOGRAM;
    default:
      return PT::UNTYPED;
  }
}

// Adds metrics to pf without clearing it, so the caller must clear it between families or the
// earlier metrics would be sent again.
void FillProto(const MetricFamily& f, io::prometheus::client::MetricFamily& pf) {
  pf.set_name(f.name);
  pf.set_help(f.help);
  pf.set_type(ProtoType(f.type));
  for (const auto& m : f.metric) {
    auto* pm = pf.add_metric();
    for (const auto& l : m.label) {
      auto* pl = pm->add_label();
      pl->set_name(l.name);
      pl->set_value(l.value);
    }
    // Left unset rather than set to 0, so a reader can tell a missing timestamp from a real one.
    if (m.timestamp_ms != 0) pm->set_timestamp_ms(m.timestamp_ms);
    switch (f.type) {
      case MetricType::Counter:
        pm->mutable_counter()->set_value(m.counter.value);
        break;
      case MetricType::Gauge:
        pm->mutable_gauge()->set_value(m.gauge.value);
        break;
      case MetricType::Summary: {
        auto* s = pm->mutable_summary();
        s->set_sample_count(m.summary.sample_count);
        s->set_sample_sum(m.summary.sample_sum);
        for (const auto& q : m.summary.quantile) {
          auto* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
      case MetricType::Histogram: {
        auto* h = pm->mutable_histogram();
        h->set_sample_count(m.histogram.sample_count);
        h->set_sample_sum(m.histogram.sample_sum);
        for (const auto& b : m.histogram.bucket) {
          // The +Inf bucket is implied in this format, since sample_count already carries its
          // cumulative count.
          if (IsInfBucket(b)) continue;
          auto* pb = h->add_bucket();
          pb->set_cumulative_count(b.cumulative_count);
          pb->set_upper_bound(b.upper_bound);
        }
        break;
      }
      default:
        pm->mutable_untyped()->set_value(m.untyped.value);
    }
  }
}

// The views point into the header given to ParseAccept, so a MediaRange must not outlive that
// text. q stays 1 when the entry names no weight.
struct MediaRange {
  std::string_view type, subtype;
  std::map<std::string_view, std::string_view> params;
  double q = 1;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty pieces are passed on too: "a,,b" yields a, an empty piece and b, and an empty s yields one
// empty piece. Callbacks must cope with that.
template <typename F>
void SplitEach(std::string_view s, char sep, F&& f) {
  while (true) {
    const auto i = s.find(sep);
    f(s.substr(0, i));
    if (i == std::string_view::npos) return;
    s.remove_prefix(i + 1);
  }
}

// Accept header entries, highest quality first, the more specific first among equals.
std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  SplitEach(header, ',', [&](std::string_view part) {
    // Once 64 entries are kept the rest are ignored, which bounds the memory and sorting a long
    // header can cost.
    if (out.size() >= 64) return;
    MediaRange r;
    bool first = true, ok = true;
    SplitEach(Trim(part), ';', [&](std::string_view p) {
      if (first) {
        first = false;
        const auto slash = p.find('/');
        if (slash == std::string_view::npos) {
          r.type = Trim(p);
          if (r.type == "*") {
            r.subtype = "*";
          } else {
            ok = false;
          }
        } else {
          r.type = Trim(p.substr(0, slash));
          r.subtype = Trim(p.substr(slash + 1));
          if (r.subtype.find('/') != std::string_view::npos) ok = false;
        }
        return;
      }
      const auto eq = p.find('=');
      if (eq == std::string_view::npos) return;
      const auto key = Trim(p.substr(0, eq));
      const auto val = Trim(p.substr(eq + 1));
      if (key == "q") {
        r.q = std::strtod(std::string(val).c_str(), nullptr);
      } else {
        // When a parameter is repeated, the last value stays.
        r.params[key] = val;
      }
    });
    if (ok) out.push_back(std::move(r));
  });
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    if ((a.type == "*") != (b.type == "*")) return b.type == "*";
    if ((a.subtype == "*") != (b.subtype == "*")) return b.subtype == "*";
    return false;
  });
  return out;
}

// The size test comes first because std::equal would otherwise read past a shorter b. The casts
// are needed because tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An Accept-Encoding weight: "0" or "1", with at most three decimals, never above 1 (RFC 9110
// 12.4.2); nothing when malformed.
std::optional<double> Weight(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  // decimals includes the point, so its limit of 4 means the point and three digits. "1." passes
  // as well.
  const std::string_view decimals = v.substr(1);
  if (!decimals.empty() && (decimals[0] != '.' || decimals.size() > 4)) return std::nullopt;
  double w = v[0] == '1' ? 1 : 0;
  double scale = 0.1;
  // substr(1) on an empty view would throw, hence the choice of start. "0.25" adds 2 * 0.1 and 5 *
  // 0.01, while "1.001" is refused because after a leading 1 the decimals must be zeros.
  for (const char c : decimals.substr(decimals.empty() ? 0 : 1)) {
    if (c < '0' || c > '9' || (v[0] == '1' && c != '0')) return std::nullopt;
    w += static_cast<double>(c - '0') * scale;
    scale /= 10;
  }
  return w;
}

// A missing key and an empty value look the same to the caller. Negotiate treats both as no
// version given.
std::string_view Param(const MediaRange& r, std::string_view key) {
  auto it = r.params.find(key);
  return it == r.params.end() ? std::string_view() : it->second;
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (v == 0) {
    // -0 compares equal to 0, so signbit is needed to keep the sign.
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  // The shortest scientific form is made first because it shows the decimal exponent, which
  // decides the notation.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const auto e = s.rfind('e');
  int exp = 0;
  // from_chars does not accept a plus sign, so it is stepped over: "1e+06" is read from "06", but
  // "1.5e-05" from "-05".
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // Scientific notation outside [1e-4, 1e6), as the shortest-form %g does.
  if (exp < -4 || exp >= 6) {
    out.append(s);
    return;
  }
  // 100000 has exponent 5 and is written out in full here; 1000000 has exponent 6 and has already
  // left as "1e+06".
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string_view ContentType(Format f) {
  switch (f) {
    case Format::kOpenMetrics:
      return "application/openmetrics-text; version=1.0.0; charset=utf-8";
    case Format::kProtobuf:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    default:
      return "text/plain; version=0.0.4; charset=utf-8";
  }
}

Format Negotiate(std::string_view accept, bool offer_open_metrics) {
  for (const auto& r : ParseAccept(accept)) {
    const auto ver = Param(r, "version");
    if (r.type == "application" && r.subtype == "vnd.google.protobuf" &&
        Param(r, "proto") == "io.prometheus.client.MetricFamily" &&
        Param(r, "encoding") == "delimited") {
      return Format::kProtobuf;
    }
    if (r.type == "text" && r.subtype == "plain" && (ver == "0.0.4" || ver.empty())) {
      return Format::kText;
    }
    if (offer_open_metrics && r.type == "application" && r.subtype == "openmetrics-text" &&
        (ver == "1.0.0" || ver == "0.0.1" || ver.empty())) {
      return Format::kOpenMetrics;
    }
  }
  return Format::kText;
}

bool GzipAccepted(std::string_view accept_encoding) {
  // Not named and refused must stay apart: "gzip;q=0, *" gives gzip = 0 and any = 1, and the
  // answer is false. With plain doubles starting at 0 the "*" would wrongly decide.
  std::optional<double> gzip;
  std::optional<double> any;
  SplitEach(accept_encoding, ',', [&](std::string_view part) {
    std::string_view coding;
    double q = 1;
    bool first = true;
    bool valid = true;
    SplitEach(part, ';', [&](std::string_view p) {
      p = Trim(p);
      if (first) {
        first = false;
        coding = p;
        return;
      }
      const auto eq = p.find('=');
      if (eq == std::string_view::npos || !EqualFold(Trim(p.substr(0, eq)), "q")) return;
      const auto w = Weight(Trim(p.substr(eq + 1)));
      valid = w.has_value();
      if (valid) q = *w;
    });
    if (!valid) return;
    if (EqualFold(coding, "gzip")) {
      // When a coding is listed twice, its first well-formed entry counts.
      if (!gzip) gzip = q;
    } else if (coding == "*") {
      if (!any) any = q;
    }
  });
  // An entry for gzip itself decides; "*" covers it only when it is not named.
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

void WriteText(const std::vector<MetricFamily>& families, std::string& out) {
  // reserve takes a total capacity, so what out already holds is counted in.
  out.reserve(out.size() + EstimateSize(families));
  std::string labels;
  for (const auto& f : families) WriteTextFamily(f, out, labels);
}

namespace {

void WriteOpenMetricsWith(const std::vector<MetricFamily>& families, const ExemplarMap* ex,
                          std::string& out) {
  // Exemplars add about one line's worth to a bucket line.
  out.reserve(out.size() + EstimateSize(families) * (ex != nullptr && !ex->empty() ? 2 : 1));
  std::string labels;
  for (const auto& f : families) WriteOMFamily(f, ex, out, labels);
  // OpenMetrics requires this last line, which lets a reader tell a complete exposition from a
  // truncated one. It is written even for an empty list, and nothing may be appended after it.
  out += "# EOF\n";
}

}  // namespace

void WriteOpenMetrics(const std::vector<MetricFamily>& families, std::string& out) {
  WriteOpenMetricsWith(families, nullptr, out);
}

void WriteOpenMetrics(const Gathered& gathered, std::string& out) {
  WriteOpenMetricsWith(gathered, &gathered.exemplars, out);
}

void WriteProtobuf(const std::vector<MetricFamily>& families, std::string& out) {
  io::prometheus::client::MetricFamily pf;
  std::string buf;
  for (const auto& f : families) {
    pf.Clear();
    FillProto(f, pf);
    buf.clear();
    pf.SerializeToString(&buf);
    size_t n = buf.size();
    // The length goes first as a protobuf varint: seven bits per byte, lowest first, with the high
    // bit set while more bytes follow. 300 becomes 0xAC 0x02.
    while (n >= 0x80) {
      out += static_cast<char>((n & 0x7f) | 0x80);
      n >>= 7;
    }
    out += static_cast<char>(n);
    out += buf;
  }
}

// An empty result means failure. Success cannot be empty, since even empty input yields a gzip
// header and trailer.
std::string Gzip(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  std::string out;
  // With room for the worst case, a single deflate call with Z_FINISH can write the whole stream.
  // The bound depends on the settings, so it is taken after deflateInit2.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Tested after deflateEnd, so the stream's memory is released on failure too.
  if (rc != Z_STREAM_END) return {};
  return out;
}

}  // namespace tavrel::metrics
