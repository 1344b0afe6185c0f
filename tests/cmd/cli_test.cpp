/*
 * Checks the command line from flag registration to the parsed values, then the helpers that judge
 * those values, and last the handling of stop signals. Tests that parse go through Parsed, which
 * ties a flag set to a captured output string and to what RegisterFlags returns, so a value is
 * read by dereferencing a field after Parse. Argv imitates the argument block of a process, so
 * that blanking can be observed in place. The signal test changes process-wide state and therefore
 * drains the signal it leaves pending before it ends.
 */
#include "cli.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <climits>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "stop_signal.h"

namespace tavrel::cli {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte, so a new flag, a changed default or a different tab must be repeated
// here. The flags stand in alphabetical order, and a line ends only where the literal has a
// newline escape, not where the source line breaks.
constexpr std::string_view kUsage =
    "Usage of /usr/bin/tavrel:\n"
    "  -assembly_debug_log\n"
    "    \tIf true, the TCP stream reassembly will log verbose debugging information (at least "
    "one line per packet)\n"
    "  -assembly_memuse_log\n"
    "    \tIf true, the TCP stream reassembly will log information regarding its memory use "
    "every once in a while.\n"
    "  -bpf string\n"
    "    \tBPF filter expression (default \"udp port 5060 or tcp port 5060 or udp port 5061 or "
    "tcp port 5061\")\n"
    "  -calls.file string\n"
    "    \tappend one JSON line per finished call to this file (\"-\" = standard output, empty = "
    "off); SIGHUP reopens it\n"
    "  -collector.capture\n"
    "    \tenable capture collector metrics (default true)\n"
    "  -collector.rtp\n"
    "    \tenable RTP metrics collection (default true)\n"
    "  -collector.sip\n"
    "    \tenable SIP metrics collection (default true)\n"
    "  -dialog-early-ttl duration\n"
    "    \tmax idle age of a call not answered yet (no SIP message for it) before local eviction "
    "(default 3m0s)\n"
    "  -dialog-ttl duration\n"
    "    \tTTL for dialog state in Redis and max idle age for local eviction (default 2h0m0s)\n"
    "  -iface string\n"
    "    \tnetwork interface to sniff (default \"eth0\")\n"
    "  -ipv6\n"
    "    \talso handle SIP and RTP over IPv6 (otherwise IPv6 packets are ignored)\n"
    "  -listen string\n"
    "    \tPrometheus metrics HTTP listen address (default \":9876\")\n"
    "  -log.level string\n"
    "    \tlog level: debug, info, warn, error (default \"info\")\n"
    "  -max-calls uint\n"
    "    \tmax calls tracked at once; a new call beyond it is not tracked and is counted in "
    "tavrel_sip_calls_dropped_total (0 = no limit) (default 1000000)\n"
    "  -metrics.ip-labels\n"
    "    \tlabel call series with src_ip and dst_ip (false = leave them empty) (default true)\n"
    "  -metrics.max-series uint\n"
    "    \tseries per metric family before new label sets are folded into one series labelled "
    "\"other\" (0 = no limit) (default 100000)\n"
    "  -node-id string\n"
    "    \tunique node identifier for distributed claim (defaults to hostname)\n"
    "  -pcap-buffer-mb int\n"
    "    \tkernel pcap ring-buffer size in MiB (0 = libpcap default ~2 MiB) (default 32)\n"
    "  -promisc\n"
    "    \tenable promiscuous mode (default true)\n"
    "  -redis-addr string\n"
    "    \tRedis address for distributed dialog state (e.g. localhost:6379); empty = in-memory\n"
    "  -redis-password string\n"
    "    \tRedis password\n"
    "  -rtp-port-high uint\n"
    "    \tupper bound of RTP UDP port range\n"
    "  -rtp-port-low uint\n"
    "    \tlower bound of RTP UDP port range (0 = disabled)\n"
    "  -version\n"
    "    \tprint version and exit\n"
    "  -web.config.file string\n"
    "    \tpath to web config file for TLS or basic auth\n"
    "  -web.disable-exporter-metrics\n"
    "    \tExclude metrics about the exporter itself (process and runtime metrics).\n"
    "  -web.max-requests int\n"
    "    \tmax concurrent /metrics scrape requests (0 = unlimited) (default 40)\n";

// The order of the members matters: f is initialised from fs, so fs has to be declared before it.
// The output callback holds this, so a copied or moved object would still write to the old one.
// Each case makes a new Parsed, which keeps values of one parse out of the next.
struct Parsed {
  base::FlagSet fs{"/usr/bin/tavrel", base::FlagSet::ErrorHandling::kContinue};
  std::string out;
  CliFlags f = RegisterFlags(fs);
  Parsed() {
    fs.SetOutput([this](std::string_view s) { out += s; });
  }
};

TEST(CliTest, UsageTextByteForByte) {
  Parsed p;
  p.fs.Usage();
  EXPECT_EQ(p.out, kUsage);
}

TEST(CliTest, DefaultsAndValues) {
  Parsed d;
  ASSERT_TRUE(d.fs.Parse({}));
  EXPECT_FALSE(*d.f.show_version);
  EXPECT_EQ(*d.f.iface, "eth0");
  EXPECT_EQ(*d.f.listen, ":9876");
  EXPECT_TRUE(*d.f.promiscuous);
  EXPECT_EQ(*d.f.pcap_buffer_mb, 32);
  EXPECT_EQ(*d.f.dialog_ttl, 2h);
  EXPECT_EQ(*d.f.max_requests, 40);
  EXPECT_EQ(*d.f.log_level_str, "info");
  EXPECT_TRUE(*d.f.collector_capture && *d.f.collector_sip && *d.f.collector_rtp);
  EXPECT_TRUE(*d.f.ip_labels);
  EXPECT_EQ(*d.f.max_series, 100000u);
  EXPECT_EQ(*d.f.max_calls, 1000000u);

  Parsed p;
  // The list mixes the accepted spellings: one dash or two, the value after an equals sign or in
  // the next argument, and a bare switch that means true. Numbers may be hexadecimal: 0x4E20 is
  // 20000.
  ASSERT_TRUE(
      p.fs.Parse({"--iface=lo", "-promisc=false", "-rtp-port-low", "10000", "-rtp-port-high=0x4E20",
                  "-dialog-ttl", "90m", "-assembly_debug_log", "-web.max-requests", "0",
                  "-metrics.ip-labels=false", "-metrics.max-series", "500", "-max-calls", "3"}));
  EXPECT_EQ(*p.f.iface, "lo");
  EXPECT_FALSE(*p.f.promiscuous);
  EXPECT_EQ(*p.f.rtp_port_low, 10000u);
  EXPECT_EQ(*p.f.rtp_port_high, 20000u);
  EXPECT_EQ(*p.f.dialog_ttl, 90min);
  EXPECT_TRUE(*p.f.assembly_debug_log);
  EXPECT_EQ(*p.f.max_requests, 0);
  EXPECT_FALSE(*p.f.ip_labels);
  EXPECT_EQ(*p.f.max_series, 500u);
  EXPECT_EQ(*p.f.max_calls, 3u);
}

TEST(CliTest, PositionalArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Parsing stops at the first argument that is neither a flag nor a flag's value. In the first
  // case -iface takes lo, so leftover is refused and -version behind it is never reached. In the
  // second, the double dash ends the flags and makes eth0 positional.
  const std::vector<Case> cases = {
      {{"-iface", "lo", "leftover", "-version"}, "unexpected argument \"leftover\""},
      {{"--", "eth0"}, "unexpected argument \"eth0\""},
      // A switch does not take the next argument; the error says how it takes a value.
      {{"-promisc", "false", "-iface", "lo"},
       "unexpected argument \"false\", a switch takes a value only as -promisc=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Parsed p;
    const auto st = p.fs.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.line);
    EXPECT_EQ(p.out, c.line + "\n" + std::string(kUsage));
    // Nothing after the argument was parsed.
    EXPECT_FALSE(*p.f.show_version);
    // This holds in all three cases: the first two never name the switch, and in the third the
    // bare -promisc sets it to true before the stray false is refused.
    EXPECT_TRUE(*p.f.promiscuous);
  }
}

TEST(CliTest, RTPRangeProblems) {
  struct Case {
    uint64_t low, high;
    std::optional<std::string> problem;
  };
  // A zero end counts as not set, and that has to be tested before the order of the ends: 10000-0
  // also has its low end above its high end, yet must be reported as half set. 0-0 means the range
  // is off, and equal ends form a valid range of one port.
  const Case cases[] = {
      {0, 0, std::nullopt},
      {10000, 20000, std::nullopt},
      {5004, 5004, std::nullopt},
      {10000, 0, "only one end of the range is set"},
      {0, 20000, "only one end of the range is set"},
      {20000, 10000, "the low end is above the high end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RTPRangeProblem(c.low, c.high), c.problem) << c.low << "-" << c.high;
  }
}

TEST(CliTest, CollectorCheck) {
  const std::string reason = "collector.rtp requires redis-addr when collector.sip=false";
  struct Case {
    bool sip, rtp;
    const char* redis;
    bool ok;
  };
  // Just one combination is refused: RTP on, SIP off and no Redis address. Giving the address or
  // changing either switch makes it acceptable.
  const Case cases[] = {
      {false, true, "", false}, {false, true, "localhost:6379", true},
      {false, false, "", true}, {true, true, "", true},
      {true, false, "", true},
  };
  for (const auto& c : cases) {
    const auto st = ValidateCollectorConfig(c.sip, c.rtp, c.redis);
    EXPECT_EQ(st.has_value(), c.ok) << c.sip << c.rtp << c.redis;
    if (!st) {
      EXPECT_EQ(st.error().Text(), reason);
    }
  }
}

TEST(CliTest, NodeIDFallsBackToTheHostName) {
  EXPECT_EQ(ResolveNodeID("node-a"), "node-a");
  // The array is zero-filled and one byte longer than the size passed on, so the name ends in a
  // NUL even if gethostname fills all it was given.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The expected value is taken from the machine the test runs on; a host with an empty name must
  // yield "unknown".
  EXPECT_EQ(ResolveNodeID(""), host[0] ? std::string(host) : "unknown");
}

// argv as the kernel gives it: one writable block of NUL-terminated strings.
struct Argv {
  std::vector<std::vector<char>> store;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> args) {
    for (auto& a : args) {
      store.emplace_back(a.begin(), a.end());
      store.back().push_back('\0');
    }
    // The pointers are taken in a second pass, after each string has its terminator, because
    // push_back may move the bytes of a string to a new place.
    for (auto& s : store) ptrs.push_back(s.data());
  }
  int Argc() const { return static_cast<int>(ptrs.size()); }
  // Built from the stored length and not up to the first NUL, so a blanked argument comes back as
  // a run of NULs of its old length.
  std::string At(size_t i) const { return std::string(store[i].data(), store[i].size() - 1); }
  bool Zeroed(size_t i, size_t from) const {
    for (size_t k = from; k < store[i].size(); ++k) {
      if (store[i][k] != '\0') return false;
    }
    return true;
  }
};

TEST(CliTest, RedisPasswordIsBlankedInArgv) {
  // Covers the value joined by an equals sign (1), the value in its own argument (2 and 3), the
  // flag's name serving as the value of another flag (5), and the flag behind a positional
  // argument (9).
  Argv a({"tavrel", "-redis-password=s3cret", "--redis-password", "other", "-bpf",
          "-redis-password", "-iface", "lo", "rest", "-redis-password=kept"});
  Parsed p;
  p.fs.SetArgsAllowed(true);  // the blanking's own rule for what follows the flags
  // Parse gets the arguments without the program name, while BlankSecretArgs below gets the whole
  // array with index 0 included.
  ASSERT_TRUE(p.fs.Parse(
      {a.At(1), a.At(2), a.At(3), a.At(4), a.At(5), a.At(6), a.At(7), a.At(8), a.At(9)}));
  // The flag is given twice and the later value wins; the one behind rest does not count.
  EXPECT_EQ(*p.f.redis_password, "other");
  BlankSecretArgs(p.fs, a.Argc(), a.ptrs.data());
  EXPECT_EQ(std::string(a.ptrs[1]), "-redis-password=");
  // The name with its equals sign takes 16 bytes, so everything from index 16 to the terminator
  // has to be zero, not just the first byte of the value.
  EXPECT_TRUE(a.Zeroed(1, std::strlen("-redis-password=")));
  EXPECT_EQ(std::string(a.ptrs[2]), "--redis-password");
  EXPECT_TRUE(a.Zeroed(3, 0));
  EXPECT_EQ(a.At(5), "-redis-password");  // the value of -bpf, not a flag
  EXPECT_EQ(a.At(6), "-iface");
  EXPECT_EQ(a.At(9), "-redis-password=kept");  // after the flags: never parsed, left alone
}

TEST(CliTest, StopSignalFiresOnceAndIgnoresTheSecond) {
  StopSignal stop;
  std::promise<void> fired;
  // Declared after stop and fired, so it is destroyed first and cannot run against a promise that
  // is gone.
  const std::stop_callback cb(stop.Token(), [&] { fired.set_value(); });
  kill(getpid(), SIGTERM);
  // There is no time limit here: if the signal never reached the token, the test would hang
  // instead of failing.
  fired.get_future().wait();
  EXPECT_TRUE(stop.Token().stop_requested());
  kill(getpid(), SIGINT);  // shutting down: taken and ignored, the process lives on
  stop.Release();
  struct sigaction act {};
  // With a null new action, sigaction only reports the current one.
  sigaction(SIGTERM, nullptr, &act);
  EXPECT_EQ(act.sa_handler, SIG_DFL);
  // Still blocked: a signal during the last steps of the shutdown is held, not fatal.
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_TRUE(sigismember(&blocked, SIGTERM));
  EXPECT_TRUE(sigismember(&blocked, SIGINT));
  // The default action is back and would end the process, so only the block keeps this signal
  // pending.
  kill(getpid(), SIGTERM);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGTERM));
  // A second Release, made while a signal is pending, has to be accepted too.
  stop.Release();
  // Leave the test program as it was.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  const timespec none{};
  // The zero timeout makes this a poll. It takes the pending SIGTERM off the process, which would
  // otherwise strike as soon as the signal is unblocked.
  EXPECT_EQ(sigtimedwait(&term, nullptr, &none), SIGTERM);
}

}  // namespace
}  // namespace tavrel::cli
