/*
 * Declares the monitor's flags and holds the helpers that work on their parsed values.
 * RegisterFlags comes first and parsing second; only then do the values mean anything to the two
 * checks and to ResolveNodeID. The checks print nothing and hand their finding back, so the caller
 * decides what happens. BlankSecretArgs also belongs after parsing, because it uses the set's
 * leftover arguments to tell how far the flags reach.
 */
#include "cli.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "capture/capture.h"

namespace tavrel::cli {

using namespace std::chrono_literals;

CliFlags RegisterFlags(base::FlagSet& fs) {
  // The braces set every pointer to null, so a member that is not assigned below is null and not
  // an arbitrary address.
  CliFlags f{};
  f.show_version = fs.BoolFlag("version", false, "print version and exit");
  f.iface = fs.StringFlag("iface", "eth0", "network interface to sniff");
  f.bpf = fs.StringFlag("bpf", capture::kDefaultBPFFilter, "BPF filter expression");
  f.listen = fs.StringFlag("listen", ":9876", "Prometheus metrics HTTP listen address");
  f.promiscuous = fs.BoolFlag("promisc", true, "enable promiscuous mode");
  f.ipv6 = fs.BoolFlag("ipv6", false,
                       "also handle SIP and RTP over IPv6 (otherwise IPv6 packets are ignored)");
  f.pcap_buffer_mb = fs.IntFlag("pcap-buffer-mb", 32,
                                "kernel pcap ring-buffer size in MiB (0 = libpcap default ~2 MiB)");
  f.rtp_port_low =
      fs.UintFlag("rtp-port-low", 0, "lower bound of RTP UDP port range (0 = disabled)");
  f.rtp_port_high = fs.UintFlag("rtp-port-high", 0, "upper bound of RTP UDP port range");
  f.redis_addr = fs.StringFlag(
      "redis-addr", "",
      "Redis address for distributed dialog state (e.g. localhost:6379); empty = in-memory");
  f.redis_password = fs.StringFlag("redis-password", "", "Redis password");
  f.node_id = fs.StringFlag("node-id", "",
                            "unique node identifier for distributed claim (defaults to hostname)");
  f.dialog_ttl = fs.DurationFlag(
      "dialog-ttl", 2h, "TTL for dialog state in Redis and max idle age for local eviction");
  f.dialog_early_ttl = fs.DurationFlag(
      "dialog-early-ttl", 3min,
      "max idle age of a call not answered yet (no SIP message for it) before local eviction");
  f.max_calls = fs.UintFlag("max-calls", 1'000'000,
                            "max calls tracked at once; a new call beyond it is not tracked and is "
                            "counted in tavrel_sip_calls_dropped_total (0 = no limit)");
  f.collector_capture = fs.BoolFlag("collector.capture", true, "enable capture collector metrics");
  f.collector_sip = fs.BoolFlag("collector.sip", true, "enable SIP metrics collection");
  f.collector_rtp = fs.BoolFlag("collector.rtp", true, "enable RTP metrics collection");
  f.disable_exporter_metrics =
      fs.BoolFlag("web.disable-exporter-metrics", false,
                  "Exclude metrics about the exporter itself (process and runtime metrics).");
  f.max_requests =
      fs.IntFlag("web.max-requests", 40, "max concurrent /metrics scrape requests (0 = unlimited)");
  f.web_config_file =
      fs.StringFlag("web.config.file", "", "path to web config file for TLS or basic auth");
  f.ip_labels = fs.BoolFlag("metrics.ip-labels", true,
                            "label call series with src_ip and dst_ip (false = leave them empty)");
  f.max_series = fs.UintFlag("metrics.max-series", 100000,
                             "series per metric family before new label sets are folded into one "
                             "series labelled \"other\" (0 = no limit)");
  f.log_level_str = fs.StringFlag("log.level", "info", "log level: debug, info, warn, error");
  f.calls_file = fs.StringFlag(
      "calls.file", "",
      "append one JSON line per finished call to this file (\"-\" = standard output, empty = "
      "off); SIGHUP reopens it");
  f.assembly_debug_log = fs.BoolFlag(
      "assembly_debug_log", false,
      "If true, the TCP stream reassembly will log verbose debugging information (at least "
      "one line per packet)");
  f.assembly_memuse_log = fs.BoolFlag("assembly_memuse_log", false,
                                      "If true, the TCP stream reassembly will log information "
                                      "regarding its memory use every once in a while.");
  fs.SetArgsAllowed(false);
  return f;
}

std::string ResolveNodeID(std::string_view text) {
  if (!text.empty()) return std::string(text);
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
  // terminated even if the call cuts it short without adding a NUL.
  char host[HOST_NAME_MAX + 1] = {};
  // An empty host name counts as a failure, so the identifier is never empty.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown";
  return host;
}

base::Status ValidateCollectorConfig(bool collector_sip, bool collector_rtp,
                                     std::string_view redis_addr) {
  // Only this combination is refused; with RTP collection off, the other two settings do not
  // matter.
  if (collector_rtp && !collector_sip && redis_addr.empty()) {
    return base::Fail("collector.rtp requires redis-addr when collector.sip=false");
  }
  return {};
}

std::optional<std::string> RTPRangeProblem(uint64_t low, uint64_t high) {
  // Tested first, because 10000 with 0 would otherwise be reported as low above high. Both ends at
  // 0 is the default, a disabled range, and no problem; equal ends pass as a range of one port.
  if ((low == 0) != (high == 0)) return "only one end of the range is set";
  if (low > high) return "the low end is above the high end";
  return std::nullopt;
}

void BlankSecretArgs(const base::FlagSet& fs, int argc, char** argv) {
  constexpr std::string_view kSecret = "redis-password";
  // Leftover arguments stand at the end of argv: with argc 6 and one left over, the walk covers
  // indexes 1 to 4.
  const int end = argc - static_cast<int>(fs.Args().size());
  for (int i = 1; i < end; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    // Flags may be written with one hyphen or two; from here on, the view starts at the name.
    a.remove_prefix(a.size() > 1 && a[1] == '-' ? 2 : 1);
    const auto eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    const base::FlagSet::Flag* flag = fs.Lookup(name);
    if (eq != std::string_view::npos) {
      // In "--redis-password=abc" the name starts at offset 2 and the equals sign is 14 further
      // on, so the 3 bytes from offset 17 are cleared. The name itself stays visible.
      if (name == kSecret)
        std::memset(argv[i] + (a.data() - argv[i]) + eq + 1, 0, a.size() - eq - 1);
    } else if (flag != nullptr && !flag->IsBool() && i + 1 < end) {
      // Stepping over the value keeps one that begins with a hyphen from being read as a flag.
      // Boolean flags take no separate value, so nothing is skipped after them.
      ++i;  // the value is the next argument
      // The parsed password lives in its own std::string, so clearing these bytes does not change
      // it.
      if (name == kSecret) std::memset(argv[i], 0, std::strlen(argv[i]));
    }
  }
}

}  // namespace tavrel::cli
