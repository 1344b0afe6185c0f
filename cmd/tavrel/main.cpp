// tavrel: passive voice-over-IP monitor. Start-up, the packet loop and orderly shutdown.
#include <atomic>
#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "capture/capture.h"
#include "cli.h"
#include "stop_signal.h"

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

int run(int argc, char** argv) {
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

  // 5. Stop signal, before any other thread exists so that all of them leave it to the watcher.
  cli::StopSignal stop;

  // 6. Collector switches.
  if (auto st =
          cli::validateCollectorConfig(*flags.collectorSIP, *flags.collectorRTP, *flags.redisAddr);
      !st) {
    log::error("invalid collector configuration", {{"reason", st.error().text()}});
    return 1;
  }

  // 8. Node identifier.
  const std::string nodeID = cli::resolveNodeID(*flags.nodeID);
  log::debug("node identifier", {{"node_id", nodeID}});

  // 11. Capture.
  auto cfg = captureConfig(flags);
  auto source = cfg ? capture::NewLive(*cfg) : base::fail(cfg.error());
  if (!source) {
    log::error("failed to start capture", {{"err", source.error()}});
    return 1;
  }
  capture::Source& capture = **source;

  // 14. Ready.
  std::atomic<bool> ready{false};
  ready.store(true);

  // 16. Start-up line.
  log::info("starting capture", {{"iface", *flags.iface},
                                 {"bpf", capture::EffectiveBPFFilter(*cfg)},
                                 {"collector.capture", *flags.collectorCapture},
                                 {"collector.sip", *flags.collectorSIP},
                                 {"collector.rtp", *flags.collectorRTP}});

  // 17. Packet loop: the stop signal closes the capture, the loop drains what is queued.
  const std::stop_callback closeOnStop(stop.token(), [&capture] { capture.Close(); });
  std::vector<packet::Packet> batch;
  while (capture.Packets().nextBatch(batch)) {
  }

  // Shutdown.
  log::info("shutting down");
  stop.release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
