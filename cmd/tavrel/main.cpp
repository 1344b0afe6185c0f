// tavrel: passive voice-over-IP monitor. Start-up, the packet loop and orderly shutdown.
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/flags.h"
#include "base/log.h"
#include "callrecords/writer.h"
#include "calls/recorder.h"
#include "capture/capture.h"
#include "cli.h"
#include "hangup_signal.h"
#include "http/server.h"
#include "metrics/handler.h"
#include "metrics/metrics.h"
#include "open_store.h"
#include "pipeline/pipeline.h"
#include "stop_signal.h"
#include "tcpstream/assembler.h"

namespace {

using namespace tavrel;
namespace log = base::log;

// Store operations queued for Redis at most; beyond it new work is refused and counted, so a
// store that stalls costs calls, never capture.
constexpr size_t kStoreQueueCapacity = 65536;

// The capture configuration the flags describe; port bounds must fit 16 bits.
base::Result<capture::Config> CaptureConfig(const cli::CliFlags& f) {
  for (const auto* bound : {f.rtp_port_low, f.rtp_port_high}) {
    if (*bound > 65535) {
      return base::Fail("RTP port " + std::to_string(*bound) + " out of range (0-65535)");
    }
  }
  capture::Config c;
  c.interface = *f.iface;
  c.bpf_filter = *f.bpf;
  c.snap_len = 0;
  c.promiscuous = *f.promiscuous;
  c.rtp_port_range = {static_cast<uint16_t>(*f.rtp_port_low),
                      static_cast<uint16_t>(*f.rtp_port_high)};
  c.buffer_mb = *f.pcap_buffer_mb;
  c.ipv6 = *f.ipv6;
  return c;
}

// Fragment and TCP ages keep their defaults; idle calls are evicted after the dialog TTL, calls
// not answered yet after the early TTL.
pipeline::Config PipelineConfig(const capture::Config& c, const cli::CliFlags& f) {
  pipeline::Config pc;
  pc.capture_config = c;
  pc.defrag_max_age = std::chrono::nanoseconds(0);
  pc.flush_interval = std::chrono::nanoseconds(0);
  pc.dialog_max_age = *f.dialog_ttl;
  pc.early_dialog_max_age = *f.dialog_early_ttl;
  return pc;
}

// The metrics options: the collector switches are always taken as given.
metrics::Options MetricsOptions(const cli::CliFlags& f) {
  metrics::Options o;
  o.exclude_exporter_metrics = *f.disable_exporter_metrics;
  o.collectors_given = true;
  o.capture = *f.collector_capture;
  o.sip = *f.collector_sip;
  o.rtp = *f.collector_rtp;
  o.ip_labels = *f.ip_labels;
  o.max_series = *f.max_series;
  return o;
}

int Run(int argc, char** argv) {
  metrics::KeepScrapeMemory();
  // A bad flag or a positional argument ends the program here with status 2 (kExit); the Redis
  // password is blanked from the visible command line as soon as it has been read.
  base::FlagSet fs(argv[0], base::FlagSet::ErrorHandling::kExit);
  const cli::CliFlags flags = cli::RegisterFlags(fs);
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  cli::BlankSecretArgs(fs, argc, argv);

  if (*flags.show_version) {
    std::printf("tavrel %s (rev %s)\n", TAVREL_VERSION, TAVREL_REVISION);
    return 0;
  }

  // The level is checked before the JSON log exists, so a bad one is reported in plain text.
  const auto level = log::ParseLevel(*flags.log_level_str);
  if (!level) {
    log::Error("invalid log level", {{"level", *flags.log_level_str}});
    return 1;
  }
  log::SetLevel(*level);
  log::UseJSON();
  tcpstream::SetDebugLog(*flags.assembly_debug_log);
  tcpstream::SetMemuseLog(*flags.assembly_memuse_log);

  if (auto why = cli::RTPRangeProblem(*flags.rtp_port_low, *flags.rtp_port_high)) {
    log::Warn("RTP port range is off", {{"reason", *why},
                                        {"rtp-port-low", *flags.rtp_port_low},
                                        {"rtp-port-high", *flags.rtp_port_high}});
  }

  // Signals are blocked before any other thread exists, so that every thread leaves SIGINT and
  // SIGTERM to the watcher, and, with call records, SIGHUP to its own watcher (which reopens
  // their file) instead of ending the process.
  std::optional<cli::HangupSignal> hangup;
  if (!flags.calls_file->empty()) hangup.emplace();
  cli::StopSignal stop;

  // RTP without SIP only works when another node announces the media through Redis.
  if (auto st = cli::ValidateCollectorConfig(*flags.collector_sip, *flags.collector_rtp,
                                             *flags.redis_addr);
      !st) {
    log::Error("invalid collector configuration", {{"reason", st.error().Text()}});
    return 1;
  }

  // The registry, the store and the recorder live until the end of Run; everything started
  // below borrows them.
  const std::unique_ptr<metrics::Metrics> m =
      metrics::New(TAVREL_VERSION, TAVREL_REVISION, MetricsOptions(flags));
  const std::string node_id = cli::ResolveNodeID(*flags.node_id);
  const std::unique_ptr<store::Store> st =
      cli::OpenStore(*flags.redis_addr, *flags.redis_password, base::SystemClock());
  std::vector<calls::RecorderOption> rec_opts{calls::WithDialogTTL(*flags.dialog_ttl),
                                              calls::WithMaxCalls(*flags.max_calls)};
  // Shared with the dropped-records counter, which the registry keeps to the end.
  std::shared_ptr<callrecords::FileWriter> records;
  if (hangup) {
    auto w = callrecords::FileWriter::Open(*flags.calls_file);
    if (!w) {
      log::Error("failed to open call records", {{"err", w.error()}});
      return 1;
    }
    records = std::move(*w);
    m->AddCounterFunc("tavrel_call_records_dropped_total",
                      "Call records dropped because the writer fell behind or could not write.",
                      [records] { return static_cast<double>(records->Dropped()); });
    rec_opts.push_back(calls::WithCallRecords(*records));
    hangup->Watch([records] { records->Reopen(); });
  }
  if (flags.redis_addr->empty()) {
    // Alone, every announcement comes from this process: hand it to the correlator before
    // the next packet, so the first RTP packets after an answer are not missed.
    rec_opts.push_back(calls::WithInlineDelivery());
  } else {
    // Shared, the store is across the network: the packet thread hands its store work over.
    rec_opts.push_back(calls::WithStoreWorker(kStoreQueueCapacity));
  }
  if (*flags.ipv6) rec_opts.push_back(calls::WithIPv6());
  const std::unique_ptr<calls::Recorder> rec = calls::NewRecorder(*m, *st, node_id, rec_opts);

  // The listener starts before the capture: a monitor nobody can scrape is down, so a port that
  // cannot be bound or a web configuration that does not load ends the program here. Ready
  // once the capture runs too.
  auto ready = std::make_shared<std::atomic<bool>>(false);
  http::ServerOptions so;
  so.listen = *flags.listen;
  so.web_config_file = *flags.web_config_file;
  so.version = TAVREL_VERSION;
  so.metrics = metrics::NewHandler(
      *m, {.max_requests_in_flight = *flags.max_requests, .enable_open_metrics = true});
  so.ready = ready;
  http::Server server(std::move(so));
  server.Start();
  if (!server.WaitListening()) {
    // The task has ended without listening; its result says why.
    const std::optional<base::Status> r = server.Result().Receive();
    log::Error("failed to start metrics server",
               {{"err", r && !*r ? r->error() : http::ErrServerClosed()}});
    return 1;
  }

  // Opening the capture is the last check that can fail; only the listener runs yet.
  auto cap_cfg = CaptureConfig(flags);
  base::Result<std::unique_ptr<pipeline::Pipeline>> pl =
      cap_cfg ? pipeline::Pipeline::New(PipelineConfig(*cap_cfg, flags), *rec)
              : base::Fail(cap_cfg.error());
  if (!pl) {
    log::Error("failed to start capture", {{"err", pl.error()}});
    return 1;
  }
  pipeline::Pipeline& pipe = **pl;

  // The capture counters are read at scrape time; zeros when they cannot be read.
  m->SetCaptureStatsFunc([&pipe]() -> base::Result<metrics::CaptureCounts> {
    auto s = pipe.Stats();
    if (!s) return base::Fail(s.error());
    return metrics::CaptureCounts{s->received, s->dropped, s->if_dropped};
  });

  ready->store(true);

  // Cluster messages reach the correlator on a task of their own until the stop signal.
  std::jthread recorder_task([&rec, token = stop.Token()] { rec->Run(token); });

  log::Info("starting capture", {{"iface", *flags.iface},
                                 {"bpf", capture::EffectiveBPFFilter(*cap_cfg)},
                                 {"collector.capture", *flags.collector_capture},
                                 {"collector.sip", *flags.collector_sip},
                                 {"collector.rtp", *flags.collector_rtp}});

  // The packet loop runs on this thread; it returns once the stop signal has closed the
  // capture and all queued work is done.
  pipe.Run(stop.Token());

  log::Info("shutting down");
  // What the last packets asked of the store is written before it closes.
  rec->DrainStore();
  // The packet loop is done, so no call ends any more: write what is queued.
  if (records) records->Close();
  server.ShutdownAndReport();
  cli::CloseStore(*st);
  if (hangup) hangup->Release();
  stop.Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(argc, argv);
}
