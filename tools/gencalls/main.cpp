// gencalls: writes a pcap file of synthetic SIP calls with G.711 RTP (see gencalls.h).
//
//   gencalls -o calls.pcap [-calls N] [-media 10s] [-spread 1s] [-silent 0.1] [-lossy 0.1]
//            [-loss 0.05] [-seed 1] [-case loss-to-callee] [-ipv6] [-peers 20]
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "gencalls/gencalls.h"

namespace {

using tavrel::gencalls::Options;

// Goes to stdout with exit status 0 for -h or --help, and to stderr with status 2 when a flag
// lacks its value, a flag is unknown or -o is missing.
constexpr const char* kUsage =
    "usage: gencalls -o FILE [-calls N] [-media DURATION] [-spread DURATION] [-silent SHARE]\n"
    "                [-lossy SHARE] [-loss RATE] [-seed N] [-case NAME]\n"
    "                [-ipv6] [-peers N]\n"
    "  durations take a unit: 500ms, 10s, 2m\n"
    "  cases: none, loss-to-callee, jitter-to-caller, none-to-caller, hold, reordered-first,\n"
    "         dtmf-first, ssrc-change\n"
    "  -peers N: SIP between N hosts per side (10.3.0.k, 10.4.0.k) instead of each call's own\n";

// The whole text must be one number: from_chars stops at the first character it cannot use, so
// "10x" leaves p short of the end and gives nullopt, as does empty text. Exponents work: "1e3" is
// 1000.
std::optional<double> ParseNumber(std::string_view s) {
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A unit is required, so "10" and a bare "s" give nullopt. "ms" must be tried before "s": "500ms"
// also ends in "s", which would leave "500m" as the number and fail. "1.5s" becomes 1.5 * 1e9 =
// 1500000000 ns.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  struct Unit {
    std::string_view suffix;
    double ns;
  };
  static constexpr Unit kUnits[] = {{"ms", 1e6}, {"s", 1e9}, {"m", 60e9}};
  for (const auto& u : kUnits) {
    if (s.size() > u.suffix.size() && s.substr(s.size() - u.suffix.size()) == u.suffix) {
      const auto v = ParseNumber(s.substr(0, s.size() - u.suffix.size()));
      if (!v || *v < 0) return std::nullopt;
      return std::chrono::nanoseconds(static_cast<int64_t>(*v * u.ns));
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Handled before the check for a value, so it can stand last and does not swallow the next
    // argument.
    if (flag == "-ipv6") {  // a switch: takes no value
      o.ipv6 = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "gencalls: flag %s needs a value\n%s", argv[i], kUsage);
      return 2;
    }
    // From here on i is at the value, so the messages below find the flag at argv[i - 1].
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "-o") {
      out = value;
    } else if (flag == "-case") {
      const auto c = tavrel::gencalls::MediaCaseNamed(value);
      ok = c.has_value();
      if (ok) o.media_case = *c;
    } else if (flag == "-calls" || flag == "-seed" || flag == "-peers") {
      const auto v = ParseNumber(value);
      // Accepts whole numbers only: 2.5 casts to 2, which differs, so it is refused. The sign is
      // tested first because casting a negative double to unsigned is undefined.
      ok = v && *v >= 0 && *v == static_cast<double>(static_cast<uint64_t>(*v));
      // The cap keeps the cast within int; 5e9 becomes 1e9, still far above the 65000 limit, so
      // WriteCalls reports it.
      if (ok && flag == "-calls") o.calls = static_cast<int>(std::min(*v, 1e9));
      if (ok && flag == "-peers") o.peers = static_cast<int>(std::min(*v, 1e9));
      if (ok && flag == "-seed") o.seed = static_cast<uint64_t>(*v);
    } else if (flag == "-media" || flag == "-spread") {
      const auto d = ParseDuration(value);
      ok = d.has_value();
      if (ok) (flag == "-media" ? o.media : o.spread) = *d;
    } else if (flag == "-silent" || flag == "-lossy" || flag == "-loss") {
      const auto v = ParseNumber(value);
      // Only the syntax is checked here; the range 0 to 1 is left to WriteCalls.
      ok = v.has_value();
      if (ok)
        (flag == "-silent" ? o.silent_share : flag == "-lossy" ? o.lossy_share : o.loss_rate) = *v;
    } else {
      std::fprintf(stderr, "gencalls: unknown flag %s\n%s", argv[i - 1], kUsage);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "gencalls: bad value %s for %s\n", argv[i], argv[i - 1]);
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "gencalls: -o FILE is required\n%s", kUsage);
    return 2;
  }
  // Bad options and write failures both end with status 1, apart from the 2 for command line
  // errors.
  const auto sum = tavrel::gencalls::WriteCalls(o, out);
  if (!sum) {
    std::fprintf(stderr, "%s\n", sum.error().Text().c_str());
    return 1;
  }
  // The casts match %llu on platforms where uint64_t is unsigned long.
  std::printf(
      "%s: %llu packets (%llu SIP, %llu RTP, %llu RTP lost), %llu silent and %llu lossy "
      "streams, %llu bytes\n",
      out.c_str(), static_cast<unsigned long long>(sum->packets),
      static_cast<unsigned long long>(sum->sip_messages),
      static_cast<unsigned long long>(sum->rtp_packets),
      static_cast<unsigned long long>(sum->rtp_lost),
      static_cast<unsigned long long>(sum->silent_streams),
      static_cast<unsigned long long>(sum->lossy_streams),
      static_cast<unsigned long long>(sum->bytes));
  return 0;
}
