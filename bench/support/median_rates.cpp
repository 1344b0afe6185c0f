/*
 * Prints results as the console reporter does and picks the items-per-second figures out of them
 * into a two-level map. RunRepeated fills that map by running the benchmarks with the reporter, so
 * Rate has something to return only after it.
 */
#include "support/median_rates.h"

#include <string_view>

namespace tavrel::bench {

void MedianRates::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& r : runs) {
    // Benchmarks that never set their processed items lack this counter and are not remembered.
    const auto it = r.counters.find("items_per_second");
    if (it == r.counters.end()) continue;
    // Mean, deviation and the other aggregates would otherwise overwrite the median.
    if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
    auto& by_name = rates_[r.run_name.args];
    // A single run counts until the median of the repeated ones arrives.
    if (r.run_type == Run::RT_Aggregate || !by_name.contains(r.run_name.function_name)) {
      by_name[r.run_name.function_name] = it->second;
    }
  }
}

double MedianRates::Rate(const std::string& function, const std::string& args) const {
  const auto a = rates_.find(args);
  if (a == rates_.end()) return 0;
  const auto f = a->second.find(function);
  return f == a->second.end() ? 0 : f->second;
}

void RunRepeated(int argc, char** argv, int repetitions, MedianRates& rates) {
  std::vector<char*> args(argv, argv + argc);
  // args keeps pointers into these two strings, so they must outlive Initialize.
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) {
    given |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  }
  if (!given) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks(&rates);
  benchmark::Shutdown();
}

}  // namespace tavrel::bench
