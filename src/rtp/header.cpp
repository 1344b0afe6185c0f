/*
 * Reads the RTP fixed header from a datagram and cuts out the payload behind it. Parse checks
 * length and version before it reads any other field, and the Header it returns tells
 * ExtractPayload where to cut.
 */
#include "rtp/header.h"

#include <string>

namespace tavrel::rtp {
namespace {

constexpr size_t kFixedHeader = 12;

uint16_t Be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t Be32(std::span<const uint8_t> b, size_t at) {
  // Widened before shifting, since a byte promoted to int could land in the sign bit at 24.
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

// 12 + 4*CC; with X set and room for the extension header, 16 + 4*(CC + L).
size_t HeaderLength(std::span<const uint8_t> d, const Header& h) {
  const size_t csrc = 4 * size_t{h.csrc_count};
  // The length field ends at byte 16 + csrc, so a shorter datagram falls back to the plain header.
  // With two CSRCs and L = 3 the field sits at offset 22 and the header is 16 + 8 + 12 = 36 bytes.
  if (h.extension && d.size() >= 16 + csrc) {
    return 16 + csrc + 4 * size_t{Be16(d, 14 + csrc)};
  }
  return kFixedHeader + csrc;
}

size_t PaddingLength(std::span<const uint8_t> d, const Header& h) {
  return h.padding && !d.empty() ? d.back() : 0;
}

}  // namespace

base::Result<Header> Parse(std::span<const uint8_t> datagram) {
  if (datagram.size() < kFixedHeader) {
    return base::Fail("rtp: payload too short (" + std::to_string(datagram.size()) + " bytes)");
  }
  const uint8_t version = datagram[0] >> 6;
  if (version != 2) return base::Fail("rtp: unsupported version " + std::to_string(version));

  Header h;
  h.version = version;
  h.padding = (datagram[0] & 0x20) != 0;
  h.extension = (datagram[0] & 0x10) != 0;
  h.csrc_count = datagram[0] & 0x0F;
  h.marker = (datagram[1] & 0x80) != 0;
  h.payload_type = datagram[1] & 0x7F;
  h.sequence_number = Be16(datagram, 2);
  h.timestamp = Be32(datagram, 4);
  h.ssrc = Be32(datagram, 8);
  const size_t cut = HeaderLength(datagram, h) + PaddingLength(datagram, h);
  // Compared before subtracting, because the unsigned difference would wrap.
  h.payload_len = datagram.size() > cut ? static_cast<int64_t>(datagram.size() - cut) : 0;
  return h;
}

std::span<const uint8_t> ExtractPayload(std::span<const uint8_t> datagram, const Header& h) {
  const size_t start = HeaderLength(datagram, h);
  const size_t pad = PaddingLength(datagram, h);
  const size_t end = datagram.size() > pad ? datagram.size() - pad : 0;
  // A 20-byte datagram with a 12-byte header and 5 bytes of padding gives start 12, end 15 and a
  // 3-byte view.
  if (start >= end) return {};
  return datagram.subspan(start, end - start);
}

}  // namespace tavrel::rtp
