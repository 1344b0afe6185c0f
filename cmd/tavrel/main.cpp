// tavrel: passive voice-over-IP monitor. Start-up, the packet loop and orderly shutdown.
#include <atomic>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/flags.h"
#include "base/log.h"
#include "capture/capture.h"
#include "cli.h"
#include "http/server.h"
#include "metrics/handler.h"
#include "metrics/metrics.h"
#include "metrics/recorder.h"
#include "pipeline/pipeline.h"
#include "stop_signal.h"
#include "store/init_store.h"
#include "tcpstream/assembler.h"

namespace {

using namespace tavrel;
namespace log = base::log;

// The capture configuration the flags describe; port bounds must fit 16 bits.
base::Result<capture::Config> captureConfig(const cli::cliFlags& f) {
  for (const auto* bound : {f.rtpPortLow, f.rtpPortHigh}) {
    if (*bound > 65535) {
      return base::fail("RTP port " + std::to_string(*bound) + " out of range (0-65535)");
    }
  }
  capture::Config c;
  c.Interface = *f.iface;
  c.BPFFilter = *f.bpf;
  c.SnapLen = 0;
  c.Promiscuous = *f.promiscuous;
  c.RTPPortRange = {static_cast<uint16_t>(*f.rtpPortLow), static_cast<uint16_t>(*f.rtpPortHigh)};
  c.BufferMB = *f.pcapBufferMB;
  return c;
}

// Fragment and TCP ages keep their defaults; idle calls are evicted after the dialog TTL.
pipeline::Config pipelineConfig(const capture::Config& c, const cli::cliFlags& f) {
  pipeline::Config pc;
  pc.CaptureConfig = c;
  pc.DefragMaxAge = std::chrono::nanoseconds(0);
  pc.FlushInterval = std::chrono::nanoseconds(0);
  pc.DialogMaxAge = *f.dialogTTL;
  return pc;
}

// The metrics options: the collector switches are always taken as given.
metrics::Options metricsOptions(const cli::cliFlags& f) {
  metrics::Options o;
  o.excludeExporterMetrics = *f.disableExporterMetrics;
  o.collectorsGiven = true;
  o.capture = *f.collectorCapture;
  o.sip = *f.collectorSIP;
  o.rtp = *f.collectorRTP;
  return o;
}

int run(int argc, char** argv) {
  metrics::KeepScrapeMemory();
  // 1. Flags.
  base::FlagSet fs(argv[0], base::FlagSet::ErrorHandling::kExit);
  const cli::cliFlags flags = cli::registerFlags(fs);
  (void)fs.parse(std::vector<std::string>(argv + 1, argv + argc));
  cli::blankSecretArgs(fs, argc, argv);

  // 2. Version banner.
  if (*flags.showVersion) {
    std::printf("tavrel %s (rev %s)\n", TAVREL_VERSION, TAVREL_REVISION);
    return 0;
  }

  // 3.-4. Log level, then the JSON log.
  const auto level = log::parseLevel(*flags.logLevelStr);
  if (!level) {
    log::error("invalid log level", {{"level", *flags.logLevelStr}});
    return 1;
  }
  log::setLevel(*level);
  log::useJSON();
  tcpstream::setDebugLog(*flags.assemblyDebugLog);
  tcpstream::setMemuseLog(*flags.assemblyMemuseLog);

  // 5. Stop signal, before any other thread exists so that all of them leave it to the watcher.
  cli::StopSignal stop;

  // 6. Collector switches.
  if (auto st =
          cli::validateCollectorConfig(*flags.collectorSIP, *flags.collectorRTP, *flags.redisAddr);
      !st) {
    log::error("invalid collector configuration", {{"reason", st.error().text()}});
    return 1;
  }

  // 7.-10. Metrics, node identifier, store, recorder.
  const std::shared_ptr<metrics::Metrics> m =
      metrics::New(TAVREL_VERSION, TAVREL_REVISION, metricsOptions(flags));
  const std::string nodeID = cli::resolveNodeID(*flags.nodeID);
  store::InitializedStore st =
      store::initStore(*flags.redisAddr, *flags.redisPassword, base::systemClock());
  std::vector<metrics::RecorderOption> recOpts{metrics::WithDialogTTL(*flags.dialogTTL)};
  if (flags.redisAddr->empty()) {
    // Alone, every announcement comes from this process: hand it to the correlator before
    // the next packet, so the first RTP packets after an answer are not missed.
    recOpts.push_back(metrics::WithInlineDelivery());
  }
  const std::unique_ptr<metrics::Recorder> rec =
      metrics::NewRecorder(*m, *st.store, nodeID, std::move(recOpts));

  // 11. Pipeline and capture.
  auto capCfg = captureConfig(flags);
  base::Result<std::unique_ptr<pipeline::Pipeline>> pl =
      capCfg ? pipeline::Pipeline::New(pipelineConfig(*capCfg, flags), *rec)
             : base::fail(capCfg.error());
  if (!pl) {
    log::error("failed to start capture", {{"err", pl.error()}});
    return 1;
  }
  pipeline::Pipeline& pipe = **pl;

  // 12. Capture counters at scrape time; zeros when they cannot be read.
  m->SetCaptureStatsFunc([&pipe]() -> base::Result<metrics::CaptureCounts> {
    auto s = pipe.Stats();
    if (!s) return base::fail(s.error());
    return metrics::CaptureCounts{s->Received, s->Dropped, s->IfDropped};
  });

  // 13.-14. HTTP server, then readiness.
  auto ready = std::make_shared<std::atomic<bool>>(false);
  http::ServerOptions so;
  so.listen = *flags.listen;
  so.webConfigFile = *flags.webConfigFile;
  so.metrics = metrics::NewHandler(
      *m, {.maxRequestsInFlight = *flags.maxRequests, .enableOpenMetrics = true});
  so.ready = ready;
  http::Server server(std::move(so));
  server.Start();
  ready->store(true);

  // 15. Cluster messages to the correlator, until the stop signal.
  std::jthread recorderTask([&rec, token = stop.token()] { rec->Run(token); });

  // 16. Start-up line.
  log::info("starting capture", {{"iface", *flags.iface},
                                 {"bpf", capture::EffectiveBPFFilter(*capCfg)},
                                 {"collector.capture", *flags.collectorCapture},
                                 {"collector.sip", *flags.collectorSIP},
                                 {"collector.rtp", *flags.collectorRTP}});

  // 17. The packet loop; returns once the stop signal has closed the capture and all queued
  // work is done.
  pipe.Run(stop.token());

  // Shutdown.
  log::info("shutting down");
  server.ShutdownAndReport();
  st.close();
  stop.release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
