// tavrel-replay [flags] FILE...: the monitor's pipeline, recorder, in-memory store and RTP
// correlator over capture files, on capture time. The Prometheus text exposition goes to
// standard output at the end; the JSON log (and, on a terminal, progress) to standard error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "replay.h"

namespace tavrel::replay {
namespace {

using namespace std::chrono_literals;
namespace log = base::log;

struct replayFlags {
  std::string bpf;
  uint64_t rtpPortLow = 0;
  uint64_t rtpPortHigh = 0;
  std::chrono::nanoseconds dialogTTL = 2h;
  bool collectorCapture = true;
  bool collectorSIP = true;
  bool collectorRTP = true;
  std::string logLevel = "info";
  std::string nodeID;
  bool evictAtEnd = false;
};

// The monitor's flags that apply to a replay, with its defaults and help texts.
void registerFlags(base::FlagSet& fs, replayFlags& f) {
  fs.stringVar(&f.bpf, "bpf", "", "BPF filter expression (default: SIP ports 5060/5061)");
  fs.boolVar(&f.collectorCapture, "collector.capture", true,
             "enable capture/build-info metrics collector");
  fs.boolVar(&f.collectorRTP, "collector.rtp", true, "enable RTP metrics collector");
  fs.boolVar(&f.collectorSIP, "collector.sip", true, "enable SIP metrics collector");
  fs.durationVar(&f.dialogTTL, "dialog-ttl", 2h, "max dialog age before eviction");
  fs.boolVar(&f.evictAtEnd, "evict-at-end", false,
             "end every call still open at the end of the input as an idle eviction would");
  fs.stringVar(&f.logLevel, "log.level", "info", "log level: debug, info, warn, error");
  fs.stringVar(&f.nodeID, "node-id", "",
               "unique node identifier for distributed claim (defaults to hostname)");
  fs.uintVar(&f.rtpPortHigh, "rtp-port-high", 0, "upper bound of RTP UDP port range");
  fs.uintVar(&f.rtpPortLow, "rtp-port-low", 0, "lower bound of RTP UDP port range (0 = disabled)");
}

std::string resolveNodeID(const std::string& flag) {
  if (!flag.empty()) return flag;
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return "unknown";
  return host;
}

int run(int argc, char** argv) {
  replayFlags f;
  base::FlagSet fs(argv[0], base::FlagSet::ErrorHandling::kExit);
  registerFlags(fs, f);
  fs.setUsage([&fs] {
    std::fprintf(stderr, "Usage of %s:\n  %s [flags] FILE...\n", fs.name().c_str(),
                 fs.name().c_str());
    fs.printDefaults();
  });
  (void)fs.parse(std::vector<std::string>(argv + 1, argv + argc));
  const std::vector<std::string>& files = fs.args();
  if (files.empty()) {
    std::fprintf(stderr, "no capture file given\n");
    fs.usage();
    return 2;
  }

  const auto level = log::parseLevel(f.logLevel);
  if (!level) {
    log::error("invalid log level", {{"level", f.logLevel}});
    return 1;
  }
  log::setLevel(*level);
  // Standard output carries the exposition; the log goes beside the progress.
  log::setSink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  log::useJSON();

  if (f.collectorRTP && !f.collectorSIP) {
    // Without SIP nothing announces media on a single node.
    log::error("invalid collector configuration",
               {{"reason", "collector.rtp requires redis-addr when collector.sip=false"}});
    return 1;
  }
  for (const uint64_t port : {f.rtpPortLow, f.rtpPortHigh}) {
    if (port > 65535) {
      log::error("replay failed",
                 {{"err", "RTP port " + std::to_string(port) + " out of range (0-65535)"}});
      return 1;
    }
  }

  Options o;
  o.capture.BPFFilter = f.bpf;
  o.capture.RTPPortRange = {static_cast<uint16_t>(f.rtpPortLow),
                            static_cast<uint16_t>(f.rtpPortHigh)};
  o.dialogTTL = f.dialogTTL;
  o.metrics.collectorsGiven = true;
  o.metrics.capture = f.collectorCapture;
  o.metrics.sip = f.collectorSIP;
  o.metrics.rtp = f.collectorRTP;
  o.nodeID = resolveNodeID(f.nodeID);
  o.version = TAVREL_VERSION;
  o.revision = TAVREL_REVISION;
  o.evictAtEnd = f.evictAtEnd;
  o.progress = isatty(STDERR_FILENO) == 1;

  auto s = Replay(o, files);
  if (!s) {
    log::error("replay failed", {{"err", s.error()}});
    return 1;
  }
  std::fwrite(s->exposition.data(), 1, s->exposition.size(), stdout);
  std::fflush(stdout);
  log::info("replay finished",
            {{"packets", s->packets},
             {"bytes", s->bytes},
             {"wall_seconds", s->wallSeconds},
             {"packets_per_second",
              s->wallSeconds > 0 ? static_cast<double>(s->packets) / s->wallSeconds : 0.0}});
  return 0;
}

}  // namespace
}  // namespace tavrel::replay

int main(int argc, char** argv) {
  return tavrel::replay::run(argc, argv);
}
