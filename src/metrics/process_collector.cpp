#include "process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace tavrel::metrics {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr size_t kMaxProcFile = 1 << 20;

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    s.append(buf, static_cast<size_t>(in.gcount()));
    if (s.size() > kMaxProcFile) return std::nullopt;
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<uint64_t> ToU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Stat {
  double cpu_seconds = 0;
  double start_ticks = 0;
  double vsize = 0;
  double rss_pages = 0;
};

// /proc/<pid>/stat: the fields after the command name, which is in parentheses and may itself
// contain spaces and parentheses.
base::Result<Stat> ParseStat(const std::string& text) {
  const auto close = text.rfind(')');
  if (close == std::string::npos) return base::Fail("unexpected format");
  const auto f = Fields(std::string_view(text).substr(close + 1));
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 22) return base::Fail("unexpected format");
  auto utime = ToU64(f[11]), stime = ToU64(f[12]), start = ToU64(f[19]), vsize = ToU64(f[20]),
       rss = ToU64(f[21]);
  if (!utime || !stime || !start || !vsize || !rss) return base::Fail("unexpected format");
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  return Stat{static_cast<double>(*utime + *stime) / hz, static_cast<double>(*start),
              static_cast<double>(*vsize), static_cast<double>(*rss)};
}

// A soft limit from /proc/<pid>/limits; "unlimited" reads as the largest unsigned value.
base::Result<double> SoftLimit(const std::string& text, std::string_view name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(name)) continue;
    const auto f = Fields(std::string_view(line).substr(name.size()));
    if (f.empty()) break;
    if (f[0] == "unlimited") return static_cast<double>(std::numeric_limits<uint64_t>::max());
    if (auto v = ToU64(f[0])) return static_cast<double>(*v);
    break;
  }
  return base::Fail("no limit " + std::string(name));
}

base::Result<double> BootTime(const std::string& proc_root) {
  auto text = ReadFile(proc_root + "/stat");
  if (!text) return base::Fail("read " + proc_root + "/stat");
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("btime ")) continue;
    const auto f = Fields(line);
    if (f.size() < 2) break;
    if (auto v = ToU64(f[1])) return static_cast<double>(*v);
  }
  return base::Fail("no btime in " + proc_root + "/stat");
}

base::Result<double> OpenFDs(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::Fail("open " + dir);
  double n = 0;
  // readdir is safe here: no other thread reads this DIR.
  while (const dirent* e = readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Sums the receive and transmit byte counters of every interface in /proc/<pid>/net/dev.
base::Result<std::pair<double, double>> NetBytes(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return base::Fail("read " + path);
  std::istringstream in(*text);
  std::string line;
  double rx = 0, tx = 0;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto f = Fields(std::string_view(line).substr(colon + 1));
    if (f.size() < 9) return base::Fail("unexpected format of " + path);
    auto r = ToU64(f[0]), t = ToU64(f[8]);
    if (!r || !t) return base::Fail("unexpected format of " + path);
    rx += static_cast<double>(*r);
    tx += static_cast<double>(*t);
  }
  return std::pair{rx, tx};
}

MetricFamily Single(std::string name, std::string help, MetricType type, double v) {
  MetricFamily f{std::move(name), std::move(help), type, {}};
  f.metric.emplace_back();
  if (type == MetricType::Counter) {
    f.metric.back().counter.value = v;
  } else {
    f.metric.back().gauge.value = v;
  }
  return f;
}

class ProcessCollector final : public Collector {
 public:
  ProcessCollector(std::string self, std::string root)
      : self_(std::move(self)), root_(std::move(root)) {}

  void Describe(std::vector<Desc>& out) const override {
    for (const auto& [name, help, type] : kFamilies) out.push_back({name, help, type, {}});
  }

  base::Status Collect(std::vector<MetricFamily>& out) const override {
    std::vector<std::string> errs;
    auto add = [&](size_t i, double v) {
      const auto& [name, help, type] = kFamilies[i];
      out.push_back(Single(name, help, type, v));
    };
    auto stat = ReadFile(self_ + "/stat");
    auto st = stat ? ParseStat(*stat) : base::Fail("read " + self_ + "/stat");
    if (st) {
      add(0, st->cpu_seconds);
    } else {
      errs.push_back(st.error().Text());
    }
    if (auto n = OpenFDs(self_ + "/fd")) {
      add(1, *n);
    } else {
      errs.push_back(n.error().Text());
    }
    auto limits = ReadFile(self_ + "/limits");
    if (!limits) errs.push_back("read " + self_ + "/limits");
    if (limits) {
      if (auto v = SoftLimit(*limits, "Max open files")) {
        add(2, *v);
      } else {
        errs.push_back(v.error().Text());
      }
    }
    if (st) add(3, st->vsize);
    if (limits) {
      if (auto v = SoftLimit(*limits, "Max address space")) {
        add(4, *v);
      } else {
        errs.push_back(v.error().Text());
      }
    }
    if (st) {
      add(5, st->rss_pages * static_cast<double>(sysconf(_SC_PAGESIZE)));
      if (auto boot = BootTime(root_)) {
        add(6, *boot + st->start_ticks / static_cast<double>(sysconf(_SC_CLK_TCK)));
      } else {
        errs.push_back(boot.error().Text());
      }
    }
    if (auto net = NetBytes(self_ + "/net/dev")) {
      add(7, net->first);
      add(8, net->second);
    } else {
      errs.push_back(net.error().Text());
    }
    if (errs.empty()) return {};
    std::string text = "process collector:";
    for (const auto& e : errs) text += " " + e + ";";
    text.pop_back();
    return base::Fail(std::move(text));
  }

 private:
  struct Fam {
    const char* name;
    const char* help;
    MetricType type;
  };
  static constexpr Fam kFamilies[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
       MetricType::Counter},
      {"process_open_fds", "Number of open file descriptors.", MetricType::Gauge},
      {"process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge},
      {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
       MetricType::Gauge},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       MetricType::Gauge},
      {"process_network_receive_bytes_total",
       "Number of bytes received by the process over the network.", MetricType::Counter},
      {"process_network_transmit_bytes_total",
       "Number of bytes sent by the process over the network.", MetricType::Counter},
  };

  const std::string self_;
  const std::string root_;
};

}  // namespace

std::shared_ptr<const Collector> NewProcessCollector(std::string proc_self, std::string proc_root) {
  return std::make_shared<ProcessCollector>(std::move(proc_self), std::move(proc_root));
}

}  // namespace tavrel::metrics
