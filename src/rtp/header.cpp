#include "rtp/header.h"

#include <string>

namespace tavrel::rtp {
namespace {

constexpr size_t kFixedHeader = 12;

uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

// 12 + 4*CC; with X set and room for the extension header, 16 + 4*(CC + L).
size_t headerLength(std::span<const uint8_t> d, const Header& h) {
  const size_t csrc = 4 * size_t{h.CSRCCount};
  if (h.Extension && d.size() >= 16 + csrc) {
    return 16 + csrc + 4 * size_t{be16(d, 14 + csrc)};
  }
  return kFixedHeader + csrc;
}

size_t paddingLength(std::span<const uint8_t> d, const Header& h) {
  return h.Padding && !d.empty() ? d.back() : 0;
}

}  // namespace

base::Result<Header> Parse(std::span<const uint8_t> datagram) {
  if (datagram.size() < kFixedHeader) {
    return base::fail("rtp: payload too short (" + std::to_string(datagram.size()) + " bytes)");
  }
  const uint8_t version = datagram[0] >> 6;
  if (version != 2) return base::fail("rtp: unsupported version " + std::to_string(version));

  Header h;
  h.Version = version;
  h.Padding = (datagram[0] & 0x20) != 0;
  h.Extension = (datagram[0] & 0x10) != 0;
  h.CSRCCount = datagram[0] & 0x0F;
  h.Marker = (datagram[1] & 0x80) != 0;
  h.PayloadType = datagram[1] & 0x7F;
  h.SequenceNumber = be16(datagram, 2);
  h.Timestamp = be32(datagram, 4);
  h.SSRC = be32(datagram, 8);
  const size_t cut = headerLength(datagram, h) + paddingLength(datagram, h);
  h.PayloadLen = datagram.size() > cut ? static_cast<int64_t>(datagram.size() - cut) : 0;
  return h;
}

std::span<const uint8_t> ExtractPayload(std::span<const uint8_t> datagram, const Header& h) {
  const size_t start = headerLength(datagram, h);
  const size_t pad = paddingLength(datagram, h);
  const size_t end = datagram.size() > pad ? datagram.size() - pad : 0;
  if (start >= end) return {};
  return datagram.subspan(start, end - start);
}

}  // namespace tavrel::rtp
