// tavrel-replay [flags] FILE...: the monitor's pipeline, recorder, in-memory store and RTP
// correlator over capture files, on capture time. At the end, standard output receives the
// Prometheus text exposition, or, for people, the call records (-calls -) and a summary table
// (-summary) instead; -calls FILE and -report FILE.html write files. The JSON log (and, on a
// terminal, progress) goes to standard error.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "call_stats.h"
#include "callrecords/record.h"
#include "replay.h"
#include "report.h"

namespace tavrel::replay {
namespace {

using namespace std::chrono_literals;
namespace log = base::log;

// The defaults here are given again in RegisterFlags; change both together.
struct ReplayFlags {
  std::string bpf;
  // Both ports are 64 bits wide so that a value too large for a port reaches the range check in
  // Run intact.
  uint64_t rtp_port_low = 0;
  uint64_t rtp_port_high = 0;
  std::chrono::nanoseconds dialog_ttl = 2h;
  std::chrono::nanoseconds dialog_early_ttl = 3min;
  bool collector_capture = true;
  bool collector_sip = true;
  bool collector_rtp = true;
  std::string log_level = "info";
  bool ip_labels = true;
  uint64_t max_series = 100000;
  std::string node_id;
  bool evict_at_end = false;
  bool ipv6 = false;
  std::string calls_file;
  bool summary = false;
  std::string report_file;
  uint64_t max_calls = 1'000'000;
};

// The monitor's flags that apply to a replay, with its defaults and help texts.
void RegisterFlags(base::FlagSet& fs, ReplayFlags& f) {
  fs.StringVar(&f.bpf, "bpf", "", "BPF filter expression (default: SIP ports 5060/5061)");
  fs.StringVar(&f.calls_file, "calls", "",
               "write one JSON line per call counted to this file (\"-\" = standard output, "
               "instead of the exposition)");
  fs.BoolVar(&f.collector_capture, "collector.capture", true,
             "enable capture/build-info metrics collector");
  fs.BoolVar(&f.collector_rtp, "collector.rtp", true, "enable RTP metrics collector");
  fs.BoolVar(&f.collector_sip, "collector.sip", true, "enable SIP metrics collector");
  fs.DurationVar(&f.dialog_ttl, "dialog-ttl", 2h, "max dialog age before eviction");
  fs.DurationVar(&f.dialog_early_ttl, "dialog-early-ttl", 3min,
                 "max idle age of a call not answered yet before eviction");
  fs.BoolVar(&f.evict_at_end, "evict-at-end", false,
             "end every call still open at the end of the input as an idle eviction would");
  fs.BoolVar(&f.ipv6, "ipv6", false,
             "also handle SIP and RTP over IPv6 (otherwise IPv6 packets are ignored)");
  fs.UintVar(&f.max_calls, "max-calls", 1'000'000,
             "max calls tracked at once; a new call beyond it is not tracked and is counted in "
             "tavrel_sip_calls_dropped_total (0 = no limit)");
  fs.StringVar(&f.log_level, "log.level", "info", "log level: debug, info, warn, error");
  fs.BoolVar(&f.ip_labels, "metrics.ip-labels", true,
             "label call series with src_ip and dst_ip (false = leave them empty)");
  fs.UintVar(&f.max_series, "metrics.max-series", 100000,
             "series per metric family before new label sets are folded into one series "
             "labelled \"other\" (0 = no limit)");
  fs.BoolVar(&f.summary, "summary", false,
             "print a table of the calls (outcomes, answer-seizure ratio, percentiles, worst calls "
             "by MOS) instead of the exposition");
  fs.StringVar(&f.node_id, "node-id", "",
               "unique node identifier for distributed claim (defaults to hostname)");
  fs.StringVar(&f.report_file, "report", "",
               "write a self-contained HTML page of the calls (plots and a sortable table) to "
               "this file");
  fs.UintVar(&f.rtp_port_high, "rtp-port-high", 0, "upper bound of RTP UDP port range");
  fs.UintVar(&f.rtp_port_low, "rtp-port-low", 0,
             "lower bound of RTP UDP port range (0 = disabled)");
}

// Writes content to path ("-": standard output). Error: "write %q: <cause>".
base::Status WriteOut(const std::string& path, const std::string& content) {
  const bool to_stdout = path == "-";
  // Mode "w" empties an existing file at once, so its old content is gone even if the write then
  // fails. The "e" asks for close-on-exec.
  std::FILE* out = to_stdout ? stdout : std::fopen(path.c_str(), "we");
  // Reads errno at the moment it is called, so call it straight after the operation that failed,
  // before another library call can change errno.
  const auto fail = [&path] {
    return base::Fail("write " + base::Quote(path) + ": " +
                      std::strerror(errno));  // NOLINT(concurrency-mt-unsafe): one thread
  };
  if (out == nullptr) return fail();
  // The flush brings out errors that buffering hides, such as a full disk. For standard output
  // this is the last chance to see them, as it is not closed here.
  const bool ok = std::fwrite(content.data(), 1, content.size(), out) == content.size() &&
                  std::fflush(out) == 0;
  auto st = ok ? base::Status{} : fail();
  // The file is closed even after a failed write, but a close error is reported only if nothing
  // failed earlier, so the first cause is kept. Standard output stays open because WriteResults
  // may write to it again.
  if (!to_stdout && std::fclose(out) != 0 && st) st = fail();
  return st;
}

// Puts nothing between the records, so the line ends have to come from ToJSON itself.
std::string CallLines(const std::vector<callrecords::CallRecord>& records) {
  std::string lines;
  for (const auto& r : records) lines += callrecords::ToJSON(r);
  return lines;
}

// Two files "a.pcap" and "b.pcap" give "a.pcap, b.pcap"; the separator is left out while the
// result is still empty.
std::string Joined(const std::vector<std::string>& files) {
  std::string s;
  for (const auto& f : files) s += (s.empty() ? "" : ", ") + f;
  return s;
}

// What the run writes besides the log: call records, report, summary, or the exposition.
base::Status WriteResults(const ReplayFlags& f, const std::vector<std::string>& files,
                          const Summary& s) {
  // Outputs are written in a fixed order and the first failure ends the function, so a call file
  // already written stays when the report then fails.
  if (!f.calls_file.empty()) {
    if (auto st = WriteOut(f.calls_file, CallLines(s.records)); !st) return st;
  }
  // The statistics need a pass over all records and several sorts, so they are computed only when
  // the report or the summary will use them.
  const bool people = f.summary || !f.report_file.empty();
  const CallStats stats = people ? ComputeStats(s.records) : CallStats{};
  if (!f.report_file.empty()) {
    if (auto st = WriteOut(f.report_file, ReportHTML(s.records, stats, Joined(files))); !st) {
      return st;
    }
  }
  // The summary takes the exposition's place. With "-calls -" as well, standard output gets the
  // call lines first and then the table.
  if (f.summary) return WriteOut("-", SummaryTable(stats));
  // Only call lines sent to standard output suppress the exposition; with -calls or -report naming
  // a file, it is still written.
  if (f.calls_file == "-") return {};
  return WriteOut("-", s.exposition);
}

std::string ResolveNodeID(const std::string& flag) {
  if (!flag.empty()) return flag;
  // gethostname need not terminate a name it had to cut. The zeroed array and the size less one
  // guarantee a final NUL.
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return "unknown";
  return host;
}

// Returns the process's exit status: 2 when no capture file is named, 1 for a refused setting or a
// failed replay or write, 0 on success. Settings are checked before Replay is called, and results
// are written only after it succeeds, so a failed replay leaves existing output files untouched.
int Run(int argc, char** argv) {
  ReplayFlags f;
  // kExit leaves a bad flag to the flag set itself, which is why the result of Parse is dropped
  // below.
  base::FlagSet fs(argv[0], base::FlagSet::ErrorHandling::kExit);
  RegisterFlags(fs, f);
  fs.SetUsage([&fs] {
    std::fprintf(stderr, "Usage of %s:\n  %s [flags] FILE...\n", fs.Name().c_str(),
                 fs.Name().c_str());
    fs.PrintDefaults();
  });
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  const std::vector<std::string>& files = fs.Args();
  if (files.empty()) {
    std::fprintf(stderr, "no capture file given\n");
    fs.Usage();
    return 2;
  }

  const auto level = log::ParseLevel(f.log_level);
  if (!level) {
    log::Error("invalid log level", {{"level", f.log_level}});
    return 1;
  }
  log::SetLevel(*level);
  // Standard output carries the exposition; the log goes beside the progress.
  log::SetSink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  log::UseJSON();

  if (f.collector_rtp && !f.collector_sip) {
    // Without SIP nothing announces media on a single node.
    log::Error("invalid collector configuration",
               {{"reason", "collector.rtp requires redis-addr when collector.sip=false"}});
    return 1;
  }
  // This must come before the casts to uint16_t further down, which would wrap silently: 70000
  // would become port 4464. The order of the two bounds is not checked here.
  for (const uint64_t port : {f.rtp_port_low, f.rtp_port_high}) {
    if (port > 65535) {
      log::Error("replay failed",
                 {{"err", "RTP port " + std::to_string(port) + " out of range (0-65535)"}});
      return 1;
    }
  }

  Options o;
  o.capture.bpf_filter = f.bpf;
  o.capture.ipv6 = f.ipv6;
  o.capture.rtp_port_range = {static_cast<uint16_t>(f.rtp_port_low),
                              static_cast<uint16_t>(f.rtp_port_high)};
  o.dialog_ttl = f.dialog_ttl;
  o.dialog_early_ttl = f.dialog_early_ttl;
  o.metrics.collectors_given = true;
  o.metrics.capture = f.collector_capture;
  o.metrics.sip = f.collector_sip;
  o.metrics.rtp = f.collector_rtp;
  o.metrics.ip_labels = f.ip_labels;
  o.metrics.max_series = f.max_series;
  o.node_id = ResolveNodeID(f.node_id);
  o.version = TAVREL_VERSION;
  o.revision = TAVREL_REVISION;
  o.evict_at_end = f.evict_at_end;
  o.max_calls = f.max_calls;
  // Progress redraws one line with carriage returns, which would only clutter a log redirected to
  // a file.
  o.progress = isatty(STDERR_FILENO) == 1;
  // Has to name every output that reads Summary::records in WriteResults. A new one missing here
  // would find the list empty; with none requested, the records are not held in memory.
  o.keep_records = !f.calls_file.empty() || f.summary || !f.report_file.empty();

  auto s = Replay(o, files);
  if (!s) {
    log::Error("replay failed", {{"err", s.error()}});
    return 1;
  }
  // The outputs come before the closing log entry, so "replay finished" is logged only once they
  // have all been written.
  if (auto st = WriteResults(f, files, *s); !st) {
    log::Error("replay failed", {{"err", st.error()}});
    return 1;
  }
  // The rate falls back to 0 when no time was measured, which avoids a division by zero.
  log::Info("replay finished",
            {{"packets", s->packets},
             {"bytes", s->bytes},
             {"wall_seconds", s->wall_seconds},
             {"packets_per_second",
              s->wall_seconds > 0 ? static_cast<double>(s->packets) / s->wall_seconds : 0.0}});
  return 0;
}

}  // namespace
}  // namespace tavrel::replay

int main(int argc, char** argv) {
  return tavrel::replay::Run(argc, argv);
}
