// MedianRates: a console reporter that also remembers each benchmark's rate (items per second;
// the median when the runs are repeated) by benchmark and argument, so that a program can print
// ratios of rates measured under the same load once everything has run. RunRepeated is the
// main of such a program. One thread; no locking.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tavrel::bench {

class MedianRates : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;

  // The rate of function run with args (its argument text, "" without one); 0 when it did
  // not run.
  double Rate(const std::string& function, const std::string& args = "") const;

 private:
  // Rates by argument text, then by benchmark name.
  std::map<std::string, std::map<std::string, double>> rates_;
};

// Initialises Google Benchmark from the command line and runs every benchmark selected, with
// rates as the reporter. Unless the command line says how often, each benchmark runs
// repetitions times, interleaved at random, so that medians compared later share the load.
void RunRepeated(int argc, char** argv, int repetitions, MedianRates& rates);

}  // namespace tavrel::bench
