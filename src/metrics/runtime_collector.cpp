/*
 * Reports toolchain versions, the thread count and malloc figures as gauge families. Describe and
 * Collect both work from kGauges, which fixes names, help texts and order; Collect reads fresh
 * figures on every call and keeps no state, so a single instance serves repeated gathers.
 */
#include "runtime_collector.h"

#include <gnu/libc-version.h>
#include <malloc.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::metrics {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// Clang defines __GNUC__ as well, so it has to be tested for first.
std::string CompilerVersion() {
#if defined(__clang__)
  return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#else
  return "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#endif
}

std::string LibstdcxxVersion() {
#if defined(_GLIBCXX_RELEASE)
  return std::to_string(_GLIBCXX_RELEASE) + " (" + std::to_string(__GLIBCXX__) + ")";
#else
  return "unknown";
#endif
}

// The "Threads:" line of /proc/self/status; -1 when it cannot be read.
double ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) {
      try {
        // The 8 characters of "Threads:" are cut off and stod skips the blanks that follow, so a
        // tab and "12" give 12.
        return std::stod(line.substr(8));
      } catch (const std::exception&) {
        return -1;
      }
    }
  }
  return -1;
}

MetricFamily Gauge(std::string name, std::string help, double v) {
  MetricFamily f{std::move(name), std::move(help), MetricType::Gauge, {}};
  f.metric.emplace_back();
  f.metric.back().gauge.value = v;
  return f;
}

class RuntimeCollector final : public Collector {
 public:
  void Describe(std::vector<Desc>& out) const override {
    out.push_back({"cxx_info", kInfoHelp, MetricType::Gauge, {"compiler", "libc", "libstdcxx"}});
    for (const auto& [name, help] : kGauges) out.push_back({name, help, MetricType::Gauge, {}});
  }

  base::Status Collect(std::vector<MetricFamily>& out) const override {
    // The value is a constant 1; the information sits in the labels, listed in the order Describe
    // gives.
    auto info = Gauge("cxx_info", kInfoHelp, 1);
    info.metric.back().label = {{"compiler", CompilerVersion()},
                                {"libc", std::string("glibc ") + gnu_get_libc_version()},
                                {"libstdcxx", LibstdcxxVersion()}};
    out.push_back(std::move(info));
    const struct mallinfo2 mi = mallinfo2();
    // Matched to kGauges by position: both hold six entries, and a row added there needs its value
    // here, or the loop below reads past the end. uordblks counts the arenas without the mapped
    // blocks, hence the added hblkhd: 300 bytes in arenas and 100 mapped give 400 in use.
    const double values[] = {
        ThreadCount(),
        static_cast<double>(mi.arena),
        static_cast<double>(mi.hblkhd),
        static_cast<double>(mi.uordblks + mi.hblkhd),
        static_cast<double>(mi.fordblks),
        static_cast<double>(mi.keepcost),
    };
    for (size_t i = 0; i < std::size(kGauges); ++i) {
      out.push_back(Gauge(kGauges[i].first, kGauges[i].second, values[i]));
    }
    return {};
  }

 private:
  static constexpr const char* kInfoHelp =
      "Information about the C++ toolchain and runtime libraries of the process.";
  static constexpr std::pair<const char*, const char*> kGauges[] = {
      {"cxx_threads", "Number of OS threads of the process."},
      {"cxx_malloc_arena_bytes", "Bytes malloc holds from the system in its arenas."},
      {"cxx_malloc_mmap_bytes", "Bytes in blocks that malloc mapped on their own."},
      {"cxx_malloc_in_use_bytes", "Bytes handed out by malloc and not yet freed."},
      {"cxx_malloc_free_bytes", "Free bytes kept inside malloc's arenas."},
      {"cxx_malloc_releasable_bytes",
       "Bytes at the top of the main malloc arena that could be returned to the system."},
  };
};

}  // namespace

// Each call makes a new instance, but a registry takes just one of them, since a second describes
// the same names.
std::shared_ptr<const Collector> NewRuntimeCollector() {
  return std::make_shared<RuntimeCollector>();
}

}  // namespace tavrel::metrics
