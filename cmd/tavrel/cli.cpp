#include "cli.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "capture/capture.h"

namespace tavrel::cli {

using namespace std::chrono_literals;

cliFlags registerFlags(base::FlagSet& fs) {
  cliFlags f{};
  f.showVersion = fs.boolFlag("version", false, "print version and exit");
  f.iface = fs.stringFlag("iface", "eth0", "network interface to sniff");
  f.bpf = fs.stringFlag("bpf", capture::kDefaultBPFFilter, "BPF filter expression");
  f.listen = fs.stringFlag("listen", ":9876", "Prometheus metrics HTTP listen address");
  f.promiscuous = fs.boolFlag("promisc", true, "enable promiscuous mode");
  f.pcapBufferMB = fs.intFlag("pcap-buffer-mb", 32,
                              "kernel pcap ring-buffer size in MiB (0 = libpcap default ~2 MiB)");
  f.rtpPortLow = fs.uintFlag("rtp-port-low", 0, "lower bound of RTP UDP port range (0 = disabled)");
  f.rtpPortHigh = fs.uintFlag("rtp-port-high", 0, "upper bound of RTP UDP port range");
  f.redisAddr = fs.stringFlag(
      "redis-addr", "",
      "Redis address for distributed dialog state (e.g. localhost:6379); empty = in-memory");
  f.redisPassword = fs.stringFlag("redis-password", "", "Redis password");
  f.nodeID = fs.stringFlag("node-id", "",
                           "unique node identifier for distributed claim (defaults to hostname)");
  f.dialogTTL = fs.durationFlag(
      "dialog-ttl", 2h, "TTL for dialog state in Redis and max idle age for local eviction");
  f.collectorCapture = fs.boolFlag("collector.capture", true, "enable capture collector metrics");
  f.collectorSIP = fs.boolFlag("collector.sip", true, "enable SIP metrics collection");
  f.collectorRTP = fs.boolFlag("collector.rtp", true, "enable RTP metrics collection");
  f.disableExporterMetrics =
      fs.boolFlag("web.disable-exporter-metrics", false,
                  "Exclude metrics about the exporter itself (process and runtime metrics).");
  f.maxRequests =
      fs.intFlag("web.max-requests", 40, "max concurrent /metrics scrape requests (0 = unlimited)");
  f.webConfigFile =
      fs.stringFlag("web.config.file", "", "path to web config file for TLS or basic auth");
  f.logLevelStr = fs.stringFlag("log.level", "info", "log level: debug, info, warn, error");
  f.assemblyDebugLog = fs.boolFlag(
      "assembly_debug_log", false,
      "If true, the TCP stream reassembly will log verbose debugging information (at least "
      "one line per packet)");
  f.assemblyMemuseLog = fs.boolFlag("assembly_memuse_log", false,
                                    "If true, the TCP stream reassembly will log information "
                                    "regarding its memory use every once in a while.");
  return f;
}

std::string resolveNodeID(std::string_view text) {
  if (!text.empty()) return std::string(text);
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown";
  return host;
}

base::Status validateCollectorConfig(bool collectorSIP, bool collectorRTP,
                                     std::string_view redisAddr) {
  if (collectorRTP && !collectorSIP && redisAddr.empty()) {
    return base::fail("collector.rtp requires redis-addr when collector.sip=false");
  }
  return {};
}

void blankSecretArgs(const base::FlagSet& fs, int argc, char** argv) {
  constexpr std::string_view kSecret = "redis-password";
  const int end = argc - static_cast<int>(fs.args().size());
  for (int i = 1; i < end; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    a.remove_prefix(a.size() > 1 && a[1] == '-' ? 2 : 1);
    const auto eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    const base::FlagSet::Flag* flag = fs.lookup(name);
    if (eq != std::string_view::npos) {
      if (name == kSecret)
        std::memset(argv[i] + (a.data() - argv[i]) + eq + 1, 0, a.size() - eq - 1);
    } else if (flag != nullptr && !flag->isBool() && i + 1 < end) {
      ++i;  // the value is the next argument
      if (name == kSecret) std::memset(argv[i], 0, std::strlen(argv[i]));
    }
  }
}

}  // namespace tavrel::cli
