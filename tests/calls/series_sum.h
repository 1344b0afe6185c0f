// SumSeries: a test's reading of one metric family out of a gathered registry.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace tavrel::calls::testing {

// Sum over the series of family name whose labels include every pair of want: counter and
// gauge values, histogram sample counts (sample sums when sums is set). 0 when the family is
// absent.
inline double SumSeries(const std::vector<prometheus::MetricFamily>& fams, const std::string& name,
                        const std::map<std::string, std::string>& want, bool sums = false) {
  double total = 0;
  for (const auto& f : fams) {
    if (f.name != name) continue;
    for (const auto& s : f.metric) {
      bool match = true;
      for (const auto& [k, v] : want) {
        bool found = false;
        for (const auto& l : s.label) found = found || (l.name == k && l.value == v);
        match = match && found;
      }
      if (!match) continue;
      switch (f.type) {
        case prometheus::MetricType::Counter:
          total += s.counter.value;
          break;
        case prometheus::MetricType::Gauge:
          total += s.gauge.value;
          break;
        case prometheus::MetricType::Histogram:
          total += sums ? s.histogram.sample_sum : static_cast<double>(s.histogram.sample_count);
          break;
        default:
          break;
      }
    }
  }
  return total;
}

}  // namespace tavrel::calls::testing
