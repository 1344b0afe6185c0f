// Replay: the monitor's pipeline, call recorder, in-memory store and RTP correlator over
// capture files, on capture time.
//
// Files are replayed one after the other into one recorder and one store, each through its own
// pipeline (maintenance ticks follow the packets' time stamps). Every file is opened before the
// first is replayed, so a file that cannot be opened or is not a capture fails the whole run
// before anything is counted. The result is deterministic: cluster messages are handed to the
// correlator inside the recorder call that published them, and the recorder's clock is the
// capture time of the SIP message it records (see replay_observer.h). The runtime and process
// collectors are left out, as their figures differ on every run.
// Not thread-safe: one Replay at a time per process is what the tool does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "callrecords/record.h"
#include "capture/capture.h"
#include "metrics/metrics.h"

namespace tavrel::replay {

struct Options {
  // bpf_filter, rtp_port_range and ipv6 are used, as the live capture would use them.
  capture::Config capture;
  std::chrono::nanoseconds dialog_ttl = std::chrono::hours(2);
  std::chrono::nanoseconds dialog_early_ttl = std::chrono::minutes(3);
  // The collector switches (capture, sip, rtp); the exporter metrics are always left out.
  metrics::Options metrics;
  std::string node_id;
  std::string version;
  std::string revision;
  // Calls tracked at once (0: no bound).
  uint64_t max_calls = 1'000'000;
  // End every call still open at the end of the input as an idle eviction would.
  bool evict_at_end = false;
  // Packets and percent of each file on standard error, a few times a second.
  bool progress = false;
  // Keep the record of every call counted (Summary::records), in the order the calls ended.
  bool keep_records = false;
};

struct Summary {
  uint64_t packets = 0;
  uint64_t bytes = 0;  // captured bytes of those packets
  double wall_seconds = 0;
  std::string exposition;                        // Prometheus text format
  uint64_t sip_messages = 0;                     // SIP messages handed to the recorder
  std::vector<callrecords::CallRecord> records;  // with keep_records
};

// When packets were read but no SIP message came out of them, logs at WARN that the filter or
// the ports may not fit the capture (with the packets in the files and those the filter let
// through).
// Errors: the capture module's "open file %q: ..." and "set BPF filter %q: ...", or a failed
// gather ("gather metrics: ...").
base::Result<Summary> Replay(const Options& o, const std::vector<std::string>& files);

}  // namespace tavrel::replay
