// media_addr: an IPv4 RTP receiving endpoint in binary form.
//
// The system names media endpoints by text ("a.b.c.d:port", "[v6]:port") and equal text means
// the same endpoint. Captured RTP is IPv4 only, so its destination is always canonical dotted
// decimal; keeping it binary lets the per-packet lookup avoid building text while meaning
// exactly what text equality means: FromText() accepts only the canonical text, so a
// non-canonical spelling in SDP ("010.0.0.1:5") never matches a packet, as with text keys.
// Plain value type.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::rtp {

struct MediaAddr {
  uint32_t ip = 0;  // host byte order
  uint16_t port = 0;

  friend bool operator==(const MediaAddr&, const MediaAddr&) = default;

  // "a.b.c.d:port"
  std::string Text() const {
    std::string s;
    s.reserve(21);
    for (int shift = 24; shift >= 0; shift -= 8) {
      s += std::to_string((ip >> shift) & 0xFF);
      s += shift == 0 ? ':' : '.';
    }
    s += std::to_string(port);
    return s;
  }

  // The binary form of a canonical "a.b.c.d:port" text (no leading zeros, each part in range,
  // nothing else); nothing for any other text.
  static std::optional<MediaAddr> FromText(std::string_view t) {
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
};

struct MediaAddrHash {
  size_t operator()(const MediaAddr& a) const noexcept {
    const uint64_t k = (uint64_t{a.ip} << 16) | a.port;
    return std::hash<uint64_t>{}(k * 0x9E3779B97F4A7C15ULL);
  }
};

}  // namespace tavrel::rtp
