/*
 * Formatting moves a pointer through the caller's buffer, so the returned views point into that
 * buffer and change when it is reused. IPv6 text takes the IPv4 path for mapped addresses;
 * otherwise the zero run to shorten is chosen before any group is written. Parsing hands a
 * terminated stack copy to inet_pton.
 */
#include "base/ip_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tavrel::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// The longest IPv6 text inet_pton accepts (8 groups of 4 hex digits and 7 colons, or 6 groups
// and an embedded dotted quad).
constexpr size_t kMaxLiteral = 45;

char* PutDecimal(char* p, unsigned v) {
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  // Tests the whole value, not the digit, so 105 keeps its inner zero.
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

char* PutHexGroup(char* p, unsigned g) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned nibble = (g >> shift) & 0xF;
    // The last nibble is exempt, so a zero group still gives "0", while 0x0db8 gives "db8".
    if (nibble == 0 && !started && shift != 0) continue;
    started = true;
    *p++ = kHex[nibble];
  }
  return p;
}

}  // namespace

std::string_view FormatIPv4(uint32_t ip, IPTextBuffer& buf) {
  char* p = buf.data();
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = PutDecimal(p, (ip >> shift) & 0xFF);
    if (shift != 0) *p++ = '.';
  }
  return {buf.data(), static_cast<size_t>(p - buf.data())};
}

bool IsIPv4Mapped(const IPv6Bytes& a) {
  return std::equal(kMappedPrefix, kMappedPrefix + 12, a.begin());
}

uint32_t MappedIPv4(const IPv6Bytes& a) {
  return (uint32_t{a[12]} << 24) | (uint32_t{a[13]} << 16) | (uint32_t{a[14]} << 8) | a[15];
}

std::string_view FormatIPv6(const IPv6Bytes& a, IPTextBuffer& buf) {
  if (IsIPv4Mapped(a)) return FormatIPv4(MappedIPv4(a), buf);
  std::array<unsigned, 8> g{};
  for (size_t i = 0; i < 8; ++i) g[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
  int best_start = -1, best_len = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so the earlier of two equal runs stays: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  char* p = buf.data();
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      *p++ = ':';
      *p++ = ':';
      // The loop's ++i steps over the run's last zero group.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or after "::", which already ends in a colon.
    if (p != buf.data() && p[-1] != ':') *p++ = ':';
    p = PutHexGroup(p, g[i]);
  }
  return {buf.data(), static_cast<size_t>(p - buf.data())};
}

std::optional<IPv6Bytes> ParseIPv6(std::string_view text) {
  if (text.empty() || text.size() > kMaxLiteral) return std::nullopt;
  // inet_pton stops at the first NUL, so "::1" followed by NUL and more bytes would otherwise be
  // accepted.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  char z[kMaxLiteral + 1];
  std::memcpy(z, text.data(), text.size());
  z[text.size()] = '\0';
  IPv6Bytes a{};
  if (inet_pton(AF_INET6, z, a.data()) != 1) return std::nullopt;
  return a;
}

}  // namespace tavrel::base
