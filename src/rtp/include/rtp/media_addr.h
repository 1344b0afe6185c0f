// media_addr: an RTP receiving endpoint in binary form.
//
// The system names media endpoints by text ("a.b.c.d:port", "[v6]:port") and equal text means
// the same endpoint. A captured packet's destination is an address, so keeping it binary lets
// the per-packet lookup avoid building text while meaning exactly what text equality means:
// FromText() accepts only canonical text (dotted decimal without leading zeros; RFC 5952 in
// brackets, base/ip_text.h), so a non-canonical spelling in SDP ("010.0.0.1:5",
// "[2001:DB8::1]:5") never matches a packet, as with text keys. An IPv4-mapped IPv6 address is
// the IPv4 endpoint: its canonical text is dotted, and FromIPv6 gives the IPv4 form.
// Plain value type.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_text.h"

namespace tavrel::rtp {

struct MediaAddr {
  uint32_t ip = 0;  // host byte order; IPv4 only
  uint16_t port = 0;
  bool v6 = false;
  base::IPv6Bytes ip6{};  // IPv6 only

  friend bool operator==(const MediaAddr&, const MediaAddr&) = default;

  // An IPv4 endpoint as one 48-bit number (address << 16 | port), the key of address tables.
  uint64_t V4Key() const { return (uint64_t{ip} << 16) | port; }
  static MediaAddr FromV4Key(uint64_t key) {
    return MediaAddr{static_cast<uint32_t>(key >> 16), static_cast<uint16_t>(key & 0xFFFF)};
  }

  // The endpoint of an IPv6 destination: the IPv4 one when the address is IPv4-mapped.
  static MediaAddr FromIPv6(const base::IPv6Bytes& a, uint16_t port) {
    if (base::IsIPv4Mapped(a)) return MediaAddr{base::MappedIPv4(a), port};
    return MediaAddr{0, port, true, a};
  }

  // "a.b.c.d:port" or "[v6]:port"
  std::string Text() const {
    base::IPTextBuffer buf;
    std::string s;
    if (v6) {
      s.append("[").append(base::FormatIPv6(ip6, buf)).append("]");
    } else {
      s.append(base::FormatIPv4(ip, buf));
    }
    return s.append(":").append(std::to_string(port));
  }

  // The binary form of a canonical "a.b.c.d:port" or "[v6]:port" text; nothing for any other
  // text.
  static std::optional<MediaAddr> FromText(std::string_view t) {
    if (!t.empty() && t.front() == '[') return FromIPv6Text(t);
    MediaAddr a;
    for (int part = 0; part < 5; ++part) {
      const char sep = part < 3 ? '.' : (part == 3 ? ':' : '\0');
      size_t end = sep ? t.find(sep) : t.size();
      if (end == std::string_view::npos || end == 0) return std::nullopt;
      const std::string_view num = t.substr(0, end);
      if (num.size() > 1 && num[0] == '0') return std::nullopt;
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
      if (part < 4) {
        if (v > 255) return std::nullopt;
        a.ip = (a.ip << 8) | v;
      } else {
        if (v > 65535) return std::nullopt;
        a.port = static_cast<uint16_t>(v);
      }
      t.remove_prefix(sep ? end + 1 : end);
    }
    return a;
  }

 private:
  static std::optional<MediaAddr> FromIPv6Text(std::string_view t) {
    const size_t close = t.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view host = t.substr(1, close - 1);
    const std::string_view port = t.substr(close + 2);
    const auto bytes = base::ParseIPv6(host);
    if (!bytes || base::IsIPv4Mapped(*bytes)) return std::nullopt;
    base::IPTextBuffer buf;
    if (base::FormatIPv6(*bytes, buf) != host) return std::nullopt;
    if (port.empty() || (port.size() > 1 && port[0] == '0')) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v > 65535) return std::nullopt;
    return MediaAddr{0, static_cast<uint16_t>(v), true, *bytes};
  }
};

}  // namespace tavrel::rtp
