// CallStats: what a person wants to know of a replay's calls, computed from their call records
// (for -summary and -report).
//
// A call's quality is that of its worse direction: the lowest MOS, the highest loss ratio and
// the highest jitter among the directions that carried packets; calls without media figures
// take no part in the quality percentiles. A call counts as answered when its outcome is
// "answered", or when it was evicted after the answer. Percentiles are nearest-rank: the value
// at rank ceil(p/100 * n) of the sorted values. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "callrecords/record.h"

namespace tavrel::replay {

struct CallQuality {
  double mos = 0;
  double loss_ratio = 0;
  double jitter_seconds = 0;
};
// Nothing when the record has no media figures.
std::optional<CallQuality> QualityOf(const callrecords::CallRecord& r);

bool Answered(const callrecords::CallRecord& r);

// Nearest-rank percentile p (0 < p <= 100) of values; 0 for no values.
double Percentile(std::vector<double> values, double p);

struct Spread {
  size_t n = 0;
  double p50 = 0;
  double p95 = 0;
};

struct WorstCall {
  std::string call_id;
  std::string outcome;
  CallQuality quality;
};

inline constexpr size_t kWorstCalls = 10;

struct CallStats {
  size_t calls = 0;
  // answered, failed, canceled, unknown, evicted in that order (those that occur), then any
  // other outcome by name.
  std::vector<std::pair<std::string, size_t>> by_outcome;
  size_t answered = 0;
  double asr = 0;  // answered over calls; 0 without calls
  Spread post_dial_delay_seconds;
  Spread setup_time_seconds;
  Spread duration_seconds;
  Spread mos;
  Spread jitter_seconds;
  Spread loss_ratio;
  // Up to kWorstCalls calls with media, lowest MOS first (ties by Call-ID).
  std::vector<WorstCall> worst;
};

CallStats ComputeStats(const std::vector<callrecords::CallRecord>& records);

// The figures as a short plain-text table, for a terminal.
std::string SummaryTable(const CallStats& s);

}  // namespace tavrel::replay
