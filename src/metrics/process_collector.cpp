#include "metrics/process_collector.h"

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

std::optional<std::string> readFile(const std::string& path) {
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

std::vector<std::string_view> fields(std::string_view s) {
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

std::optional<uint64_t> toU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Stat {
  double cpuSeconds = 0;
  double startTicks = 0;
  double vsize = 0;
  double rssPages = 0;
};

// /proc/<pid>/stat: the fields after the command name, which is in parentheses and may itself
// contain spaces and parentheses.
base::Result<Stat> parseStat(const std::string& text) {
  const auto close = text.rfind(')');
  if (close == std::string::npos) return base::fail("unexpected format");
  const auto f = fields(std::string_view(text).substr(close + 1));
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 22) return base::fail("unexpected format");
  auto utime = toU64(f[11]), stime = toU64(f[12]), start = toU64(f[19]), vsize = toU64(f[20]),
       rss = toU64(f[21]);
  if (!utime || !stime || !start || !vsize || !rss) return base::fail("unexpected format");
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  return Stat{static_cast<double>(*utime + *stime) / hz, static_cast<double>(*start),
              static_cast<double>(*vsize), static_cast<double>(*rss)};
}

// A soft limit from /proc/<pid>/limits; "unlimited" reads as the largest unsigned value.
base::Result<double> softLimit(const std::string& text, std::string_view name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(name)) continue;
    const auto f = fields(std::string_view(line).substr(name.size()));
    if (f.empty()) break;
    if (f[0] == "unlimited") return static_cast<double>(std::numeric_limits<uint64_t>::max());
    if (auto v = toU64(f[0])) return static_cast<double>(*v);
    break;
  }
  return base::fail("no limit " + std::string(name));
}

base::Result<double> bootTime(const std::string& procRoot) {
  auto text = readFile(procRoot + "/stat");
  if (!text) return base::fail("read " + procRoot + "/stat");
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("btime ")) continue;
    const auto f = fields(line);
    if (f.size() < 2) break;
    if (auto v = toU64(f[1])) return static_cast<double>(*v);
  }
  return base::fail("no btime in " + procRoot + "/stat");
}

base::Result<double> openFDs(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::fail("open " + dir);
  double n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Sums the receive and transmit byte counters of every interface in /proc/<pid>/net/dev.
base::Result<std::pair<double, double>> netBytes(const std::string& path) {
  auto text = readFile(path);
  if (!text) return base::fail("read " + path);
  std::istringstream in(*text);
  std::string line;
  double rx = 0, tx = 0;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto f = fields(std::string_view(line).substr(colon + 1));
    if (f.size() < 9) return base::fail("unexpected format of " + path);
    auto r = toU64(f[0]), t = toU64(f[8]);
    if (!r || !t) return base::fail("unexpected format of " + path);
    rx += static_cast<double>(*r);
    tx += static_cast<double>(*t);
  }
  return std::pair{rx, tx};
}

MetricFamily single(std::string name, std::string help, MetricType type, double v) {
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
      out.push_back(single(name, help, type, v));
    };
    auto stat = readFile(self_ + "/stat");
    auto st = stat ? parseStat(*stat) : base::fail("read " + self_ + "/stat");
    if (st) {
      add(0, st->cpuSeconds);
    } else {
      errs.push_back(st.error().text());
    }
    if (auto n = openFDs(self_ + "/fd")) {
      add(1, *n);
    } else {
      errs.push_back(n.error().text());
    }
    auto limits = readFile(self_ + "/limits");
    if (!limits) errs.push_back("read " + self_ + "/limits");
    if (limits) {
      if (auto v = softLimit(*limits, "Max open files")) {
        add(2, *v);
      } else {
        errs.push_back(v.error().text());
      }
    }
    if (st) add(3, st->vsize);
    if (limits) {
      if (auto v = softLimit(*limits, "Max address space")) {
        add(4, *v);
      } else {
        errs.push_back(v.error().text());
      }
    }
    if (st) {
      add(5, st->rssPages * static_cast<double>(sysconf(_SC_PAGESIZE)));
      if (auto boot = bootTime(root_)) {
        add(6, *boot + st->startTicks / static_cast<double>(sysconf(_SC_CLK_TCK)));
      } else {
        errs.push_back(boot.error().text());
      }
    }
    if (auto net = netBytes(self_ + "/net/dev")) {
      add(7, net->first);
      add(8, net->second);
    } else {
      errs.push_back(net.error().text());
    }
    if (errs.empty()) return {};
    std::string text = "process collector:";
    for (const auto& e : errs) text += " " + e + ";";
    text.pop_back();
    return base::fail(std::move(text));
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

std::shared_ptr<const Collector> NewProcessCollector(std::string procSelf, std::string procRoot) {
  return std::make_shared<ProcessCollector>(std::move(procSelf), std::move(procRoot));
}

}  // namespace tavrel::metrics
