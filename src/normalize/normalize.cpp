#include "normalize/normalize.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace tavrel::normalize {
namespace {

// No DNS name is longer; anything longer is refused before it reaches the lookup.
constexpr size_t kMaxName = 253;
// Longest IPv6 text with an embedded IPv4 part, plus slack; longer text is no literal.
constexpr size_t kMaxLiteral = 64;

// The newest of the compiled-in and the system copies of the list, loaded once. Never freed:
// it lives for the process.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* const ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

std::string FormatIPv4(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// RFC 5952: lower-case hex without leading zeros; the longest run (first on a tie) of two or
// more zero groups written as "::".
std::string FormatIPv6(const uint8_t* b) {
  std::array<uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

// Canonical text of an IP literal with no brackets, port or zone; nothing for anything else.
// inet_pton takes IPv4 only as four decimal parts without leading zeros.
std::optional<std::string> CanonicalIP(std::string_view s) {
  if (s.empty() || s.size() > kMaxLiteral) return std::nullopt;
  char text[kMaxLiteral + 1];
  s.copy(text, s.size());
  text[s.size()] = '\0';
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  uint8_t addr[16];
  if (inet_pton(AF_INET, text, addr) == 1) return FormatIPv4(addr);
  if (inet_pton(AF_INET6, text, addr) != 1) return std::nullopt;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix, kMappedPrefix + 12, addr)) return FormatIPv4(addr + 12);
  return FormatIPv6(addr);
}

// The registrable domain, or nothing when the lookup must refuse the name: a leading or
// trailing dot, an empty label, an IP literal, a name that is itself a public suffix.
std::optional<std::string> Lookup(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return std::nullopt;
  if (name.front() == '.' || name.back() == '.') return std::nullopt;
  if (name.find("..") != std::string_view::npos) return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (CanonicalIP(name)) return std::nullopt;
  const psl_ctx_t* psl = SuffixList();
  if (psl == nullptr) return std::nullopt;
  const std::string z(name);
  const char* reg = psl_registrable_domain(psl, z.c_str());
  if (reg == nullptr) return std::nullopt;
  return std::string(reg);
}

}  // namespace

std::string RegisteredDomain(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && colon != 0) host = host.substr(0, colon);
  if (auto d = Lookup(host)) return *d;
  const size_t last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::string(host);
  const size_t prev = host.rfind('.', last - 1);
  if (prev == std::string_view::npos) return std::string(host);
  return std::string(host.substr(prev + 1));
}

std::string Host(std::string_view host) {
  if (host.empty()) return {};
  if (auto ip = CanonicalIP(host)) return *ip;
  // SIP writes IPv6 hosts in brackets; label them as the bare canonical address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.find(':') != std::string_view::npos) {
      if (auto ip = CanonicalIP(inner)) return *ip;
    }
  }
  return RegisteredDomain(host);
}

}  // namespace tavrel::normalize
