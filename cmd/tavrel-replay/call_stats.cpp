/*
 * Reduces a replay's call records to figures and prints them as text. ComputeStats walks the
 * records once, counting outcomes and gathering one vector of samples per figure, then turns the
 * vectors into percentiles and cuts the worst calls to a short list. SummaryTable only formats the
 * finished CallStats. A record adds a sample only for the figures it has, so rows of the table can
 * cover different numbers of calls.
 */
#include "call_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace tavrel::replay {
namespace {

constexpr const char* kOutcomeOrder[] = {"answered", "failed", "canceled", "unknown", "evicted"};

double Seconds(int64_t ns) {
  return static_cast<double>(ns) / 1e9;
}

Spread SpreadOf(const std::vector<double>& values) {
  return {values.size(), Percentile(values, 50), Percentile(values, 95)};
}

// fmt must hold exactly one floating-point conversion, such as "%.3f". A result longer than 63
// characters is cut.
std::string Format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// One row of the spread table: the figure scaled for reading.
std::string SpreadRow(const char* name, const Spread& s, double scale, const char* fmt) {
  char buf[160];
  // Percentile gives 0 for no values, and a printed 0.000 would read as a measurement, so a figure
  // that no call had shows dashes.
  if (s.n == 0) {
    std::snprintf(buf, sizeof buf, "  %-22s %7zu %10s %10s\n", name, s.n, "-", "-");
  } else {
    // The strings returned by Format live until the end of this statement, so their c_str()
    // pointers stay valid throughout snprintf.
    std::snprintf(buf, sizeof buf, "  %-22s %7zu %10s %10s\n", name, s.n,
                  Format(fmt, s.p50 * scale).c_str(), Format(fmt, s.p95 * scale).c_str());
  }
  return buf;
}

// text with control characters shown as '?', so that a hostile Call-ID cannot drive the
// terminal.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20; the cast
    // lets UTF-8 text through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

std::optional<CallQuality> QualityOf(const callrecords::CallRecord& r) {
  if (!r.media || r.media->directions.empty()) return std::nullopt;
  CallQuality q;
  bool first = true;
  for (const auto& d : r.media->directions) {
    // The first direction seeds mos, since the default 0 would win every std::min; the two maxima
    // can start from 0. Directions with MOS 4.2 and 3.6 and loss 0.01 and 0 give MOS 3.6 with loss
    // 0.01, so one result can mix figures of both.
    q.mos = first ? d.mos : std::min(q.mos, d.mos);
    q.loss_ratio = std::max(q.loss_ratio, d.loss_ratio);
    q.jitter_seconds = std::max(q.jitter_seconds, d.jitter_seconds);
    first = false;
  }
  return q;
}

bool Answered(const callrecords::CallRecord& r) {
  if (r.outcome == "answered") return true;
  return r.outcome == "evicted" && (r.state == "answered" || r.state == "terminating");
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto n = static_cast<double>(values.size());
  // For 10 values, p50 gives rank 5 (index 4) and p95 gives ceil(9.5) = 10 (index 9). The clamp
  // keeps the index inside the vector: a rank of 0 would wrap around in the subtraction.
  const auto rank = static_cast<size_t>(std::ceil(p / 100 * n));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

CallStats ComputeStats(const std::vector<callrecords::CallRecord>& records) {
  CallStats s;
  s.calls = records.size();
  std::map<std::string, size_t> outcomes;
  std::vector<double> pdd, setup, duration, mos, jitter, loss;
  for (const auto& r : records) {
    ++outcomes[r.outcome];
    if (Answered(r)) ++s.answered;
    if (r.post_dial_delay_ns) pdd.push_back(Seconds(*r.post_dial_delay_ns));
    if (r.setup_time_ns) setup.push_back(Seconds(*r.setup_time_ns));
    if (r.duration_ns) duration.push_back(Seconds(*r.duration_ns));
    if (auto q = QualityOf(r)) {
      mos.push_back(q->mos);
      jitter.push_back(q->jitter_seconds);
      loss.push_back(q->loss_ratio);
      s.worst.push_back({r.call_id, r.outcome, *q});
    }
  }
  // Known outcomes are moved out of the map first, so the loop after this one adds just the
  // remaining ones, in the map's key order.
  for (const char* o : kOutcomeOrder) {
    if (auto it = outcomes.find(o); it != outcomes.end()) {
      s.by_outcome.emplace_back(it->first, it->second);
      outcomes.erase(it);
    }
  }
  for (const auto& [o, n] : outcomes) s.by_outcome.emplace_back(o, n);
  s.asr = s.calls == 0 ? 0 : static_cast<double>(s.answered) / static_cast<double>(s.calls);
  s.post_dial_delay_seconds = SpreadOf(pdd);
  s.setup_time_seconds = SpreadOf(setup);
  s.duration_seconds = SpreadOf(duration);
  s.mos = SpreadOf(mos);
  s.jitter_seconds = SpreadOf(jitter);
  s.loss_ratio = SpreadOf(loss);
  // keep never exceeds the list's size, so the middle iterator below is valid for short and empty
  // lists too.
  const size_t keep = std::min(kWorstCalls, s.worst.size());
  std::partial_sort(s.worst.begin(), s.worst.begin() + static_cast<std::ptrdiff_t>(keep),
                    s.worst.end(), [](const WorstCall& a, const WorstCall& b) {
                      // partial_sort is not stable; without the Call-ID as second key, calls of
                      // equal MOS could come out in any order.
                      if (a.quality.mos != b.quality.mos) return a.quality.mos < b.quality.mos;
                      return a.call_id < b.call_id;
                    });
  s.worst.resize(keep);
  return s;
}

std::string SummaryTable(const CallStats& s) {
  std::string out;
  char buf[256];
  std::snprintf(buf, sizeof buf, "Calls: %zu\n", s.calls);
  out += buf;
  for (const auto& [outcome, n] : s.by_outcome) {
    std::snprintf(buf, sizeof buf, "  %-10s %7zu\n", outcome.c_str(), n);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "Answer-seizure ratio: %.1f%% (%zu of %zu)\n\n", 100 * s.asr,
                s.answered, s.calls);
  out += buf;
  std::snprintf(buf, sizeof buf, "  %-22s %7s %10s %10s\n", "", "calls", "p50", "p95");
  out += buf;
  out += SpreadRow("post-dial delay (s)", s.post_dial_delay_seconds, 1, "%.3f");
  out += SpreadRow("setup time (s)", s.setup_time_seconds, 1, "%.3f");
  out += SpreadRow("duration (s)", s.duration_seconds, 1, "%.1f");
  out += SpreadRow("MOS", s.mos, 1, "%.2f");
  // The scales turn seconds into milliseconds and a ratio into percent: a jitter of 0.004 prints
  // as 4.00, a loss of 0.02 as 2.00.
  out += SpreadRow("jitter (ms)", s.jitter_seconds, 1000, "%.2f");
  out += SpreadRow("loss (%)", s.loss_ratio, 100, "%.2f");
  if (s.worst.empty()) return out;
  std::snprintf(buf, sizeof buf, "\nWorst calls by MOS:\n  %5s %8s %10s  %-9s %s\n", "MOS",
                "loss %", "jitter ms", "outcome", "Call-ID");
  out += buf;
  for (const auto& w : s.worst) {
    // The Call-ID is appended outside buf, as its length has no bound here and snprintf would cut
    // it.
    std::snprintf(buf, sizeof buf, "  %5.2f %8.2f %10.2f  %-9s ", w.quality.mos,
                  100 * w.quality.loss_ratio, 1000 * w.quality.jitter_seconds, w.outcome.c_str());
    out += buf;
    out += Printable(w.call_id);
    out += '\n';
  }
  return out;
}

}  // namespace tavrel::replay
