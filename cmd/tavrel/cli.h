// The monitor's command line: its flags, the checks on them, and the node identifier.
//
// RegisterFlags defines every flag on a FlagSet (which then refuses positional arguments: the
// monitor takes none); the returned CliFlags points into the variables the set fills, so it is
// read after parsing. BlankSecretArgs removes the Redis
// password from the process's own argument vector once parsing is done, so that ps and
// /proc/PID/cmdline never show it. Plain functions; call them from the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"

namespace tavrel::cli {

struct CliFlags {
  bool* show_version;
  std::string* iface;
  std::string* bpf;
  std::string* listen;
  bool* promiscuous;
  bool* ipv6;
  int64_t* pcap_buffer_mb;
  uint64_t* rtp_port_low;
  uint64_t* rtp_port_high;
  std::string* redis_addr;
  std::string* redis_password;
  std::string* node_id;
  std::chrono::nanoseconds* dialog_ttl;
  std::chrono::nanoseconds* dialog_early_ttl;
  uint64_t* max_calls;
  bool* collector_capture;
  bool* collector_sip;
  bool* collector_rtp;
  bool* disable_exporter_metrics;
  int64_t* max_requests;
  std::string* web_config_file;
  bool* ip_labels;
  uint64_t* max_series;
  std::string* log_level_str;
  std::string* calls_file;
  // The TCP reassembler's diagnostics switches; the program itself does not read them.
  bool* assembly_debug_log;
  bool* assembly_memuse_log;
};

CliFlags RegisterFlags(base::FlagSet& fs);

// text when not empty, else the host name, else "unknown".
std::string ResolveNodeID(std::string_view text);

// RTP collection without SIP collection needs the shared store to learn media addresses.
base::Status ValidateCollectorConfig(bool collector_sip, bool collector_rtp,
                                     std::string_view redis_addr);

// Why an RTP port range as given stays off although the user seems to want one (one end set
// without the other, or low above high), or nothing.
std::optional<std::string> RTPRangeProblem(uint64_t low, uint64_t high);

// Overwrites the value of every -redis-password flag among the arguments the flag set
// consumed (argv[1] up to the first argument it left over) with NUL bytes.
void BlankSecretArgs(const base::FlagSet& fs, int argc, char** argv);

}  // namespace tavrel::cli
