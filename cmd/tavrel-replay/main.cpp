// tavrel-replay [flags] FILE...: the monitor's pipeline, recorder, in-memory store and RTP
// correlator over capture files, on capture time. The Prometheus text exposition goes to
// standard output at the end; the JSON log (and, on a terminal, progress) to standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "capture/capture.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "metrics/recorder.h"
#include "pipeline/pipeline.h"
#include "replay_source.h"
#include "store/memory_store.h"
#include "tcpstream/assembler.h"

namespace tavrel::replay {
namespace {

namespace log = base::log;

using namespace std::chrono_literals;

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

// The SIP-over-TCP reassembler of the tcpstream module in the pipeline's seat.
class tcpAssembler final : public pipeline::TCPAssembler {
 public:
  explicit tcpAssembler(pipeline::TCPQueue& out) : a_(tcpstream::NewAssembler(out)) {}
  void Assemble(const packet::IPv4& ip, const packet::TCP& tcp, int64_t captureNs) override {
    a_->Assemble(ip, tcp, captureNs);
  }
  void FlushOlderThan(base::TimePoint cutoff) override { a_->FlushOlderThan(cutoff); }
  void FlushAll() override { a_->FlushAll(); }

 private:
  std::unique_ptr<tcpstream::Assembler> a_;
};

struct openedFile {
  std::string path;
  uint64_t size = 0;
  std::unique_ptr<capture::Source> src;
};

int replayFailed(const base::Error& e) {
  log::error("replay failed", {{"err", e}});
  return 1;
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

  capture::Config capCfg;
  capCfg.BPFFilter = f.bpf;
  capCfg.RTPPortRange = {static_cast<uint16_t>(f.rtpPortLow), static_cast<uint16_t>(f.rtpPortHigh)};
  const std::string filter = capture::EffectiveBPFFilter(capCfg);

  // Every file is opened before any is replayed, so a bad name fails at once.
  std::vector<openedFile> opened;
  for (const auto& path : files) {
    auto src = capture::NewFile(path, filter);
    if (!src) return replayFailed(src.error());
    struct stat st {};
    const uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    opened.push_back({path, size, std::move(*src)});
  }

  metrics::Options mo;
  mo.excludeExporterMetrics = true;  // process figures differ on every run
  mo.collectorsGiven = true;
  mo.capture = f.collectorCapture;
  mo.sip = f.collectorSIP;
  mo.rtp = f.collectorRTP;
  const auto m = metrics::New(TAVREL_VERSION, TAVREL_REVISION, mo);

  base::ManualClock clock;
  const auto st = store::NewMemory(clock);
  const auto rec = metrics::NewRecorder(*m, *st, resolveNodeID(f.nodeID),
                                        {metrics::WithDialogTTL(f.dialogTTL),
                                         metrics::WithClock(clock), metrics::WithInlineDelivery()});
  ClockedRecorder clocked(*rec, clock);

  pipeline::Config pcfg;
  pcfg.CaptureConfig = capCfg;
  pcfg.DialogMaxAge = f.dialogTTL;

  Counters counters;
  const bool progress = isatty(STDERR_FILENO) == 1;
  const auto started = std::chrono::steady_clock::now();
  for (auto& o : opened) {
    auto src = std::make_unique<ReplaySource>(std::move(o.src), o.path, o.size, counters, progress);
    auto p = pipeline::Pipeline::newFromSource(
        std::move(src), clocked, pcfg,
        [](pipeline::TCPQueue& q) { return std::make_unique<tcpAssembler>(q); });
    p->RunOnCaptureTime(std::stop_token{});
  }
  if (f.evictAtEnd) {
    rec->Flush(base::fromUnixNanos(counters.lastCaptureNs.load() + 1));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  auto families = m->Registry().Gather();
  if (!families) return replayFailed(families.error().wrap("gather metrics"));
  std::string text;
  metrics::writeText(*families, text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  const uint64_t packets = counters.packets.load();
  log::info("replay finished",
            {{"packets", packets},
             {"bytes", counters.bytes.load()},
             {"wall_seconds", wall},
             {"packets_per_second", wall > 0 ? static_cast<double>(packets) / wall : 0.0}});
  return 0;
}

}  // namespace
}  // namespace tavrel::replay

int main(int argc, char** argv) {
  return tavrel::replay::run(argc, argv);
}
