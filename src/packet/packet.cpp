#include "packet/packet.h"

#include <algorithm>

namespace tavrel::packet {
namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEtherVLAN = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;
constexpr uint16_t kEtherQinQOld = 0x9100;
// More stacked tags than this is not a frame anyone sends; stop there.
constexpr int kMaxTags = 8;

constexpr size_t kEthernetHeader = 14;
constexpr size_t kSLLHeader = 16;
constexpr size_t kSLL2Header = 20;
constexpr size_t kLoopHeader = 4;

uint16_t Be16(Bytes b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint32_t Be32(Bytes b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}
uint32_t Le32(Bytes b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}

enum class Network { kNone, kIPv4, kIPv6 };

struct L3 {
  Network kind = Network::kNone;
  Bytes bytes;
};

// Skips 802.1Q / 802.1ad tags that follow an ether type; returns the inner network layer.
L3 ByEtherType(uint16_t type, Bytes rest) {
  for (int tags = 0; type == kEtherVLAN || type == kEtherQinQ || type == kEtherQinQOld; ++tags) {
    if (tags == kMaxTags || rest.size() < 4) return {};
    type = Be16(rest, 2);
    rest = rest.subspan(4);
  }
  if (type == kEtherIPv4) return {Network::kIPv4, rest};
  if (type == kEtherIPv6) return {Network::kIPv6, rest};
  return {};
}

L3 ByVersionNibble(Bytes rest) {
  if (rest.empty()) return {};
  switch (rest[0] >> 4) {
    case 4:
      return {Network::kIPv4, rest};
    case 6:
      return {Network::kIPv6, rest};
    default:
      return {};
  }
}

// BSD address families: AF_INET is 2 everywhere; AF_INET6 differs between systems.
L3 ByAddressFamily(uint32_t family, Bytes rest) {
  if (family == 2) return {Network::kIPv4, rest};
  if (family == 24 || family == 28 || family == 30 || family == 10) return {Network::kIPv6, rest};
  return {};
}

L3 LinkLayer(int link_type, Bytes f) {
  switch (link_type) {
    case kLinkEthernet:
      if (f.size() < kEthernetHeader) return {};
      return ByEtherType(Be16(f, 12), f.subspan(kEthernetHeader));
    case kLinkLinuxSLL:
      if (f.size() < kSLLHeader) return {};
      return ByEtherType(Be16(f, 14), f.subspan(kSLLHeader));
    case kLinkLinuxSLL2:
      if (f.size() < kSLL2Header) return {};
      return ByEtherType(Be16(f, 0), f.subspan(kSLL2Header));
    case kLinkRaw:
    case kLinkRawAlt12:
    case kLinkRawAlt14:
      return ByVersionNibble(f);
    case kLinkNull: {
      // The family is in the capturing host's byte order, which the reader cannot know.
      if (f.size() < kLoopHeader) return {};
      const uint32_t le = Le32(f, 0);
      const uint32_t family = le <= 0xFFFF ? le : Be32(f, 0);
      return ByAddressFamily(family, f.subspan(kLoopHeader));
    }
    case kLinkLoop:
      if (f.size() < kLoopHeader) return {};
      return ByAddressFamily(Be32(f, 0), f.subspan(kLoopHeader));
    default:
      return {};
  }
}

}  // namespace

bool SupportedLinkType(int link_type) {
  switch (link_type) {
    case kLinkEthernet:
    case kLinkLinuxSLL:
    case kLinkLinuxSLL2:
    case kLinkRaw:
    case kLinkRawAlt12:
    case kLinkRawAlt14:
    case kLinkNull:
    case kLinkLoop:
      return true;
    default:
      return false;
  }
}

std::optional<IPv4> DecodeIPv4(Bytes d) {
  if (d.size() < 20 || (d[0] >> 4) != 4) return std::nullopt;
  const size_t header_len = size_t{d[0] & 0x0Fu} * 4;
  if (header_len < 20 || header_len > d.size()) return std::nullopt;
  size_t total = Be16(d, 2);
  if (total == 0) total = d.size();
  if (total < header_len) return std::nullopt;
  total = std::min(total, d.size());

  IPv4 ip;
  ip.header = d.first(header_len);
  ip.payload = d.subspan(header_len, total - header_len);
  ip.id = Be16(d, 4);
  const uint16_t frag = Be16(d, 6);
  ip.dont_fragment = (frag & 0x4000) != 0;
  ip.more_fragments = (frag & 0x2000) != 0;
  ip.fragment_offset = frag & 0x1FFF;
  ip.ttl = d[8];
  ip.protocol = d[9];
  ip.src = Be32(d, 12);
  ip.dst = Be32(d, 16);
  return ip;
}

std::optional<IPv6> DecodeIPv6(Bytes d) {
  constexpr size_t kFixed = 40;
  if (d.size() < kFixed || (d[0] >> 4) != 6) return std::nullopt;
  size_t total = kFixed + Be16(d, 4);
  if (total == kFixed) total = d.size();
  total = std::min(total, d.size());

  IPv6 ip;
  std::copy_n(d.begin() + 8, 16, ip.src.begin());
  std::copy_n(d.begin() + 24, 16, ip.dst.begin());
  ip.hop_limit = d[7];
  uint8_t next = d[6];
  size_t at = kFixed;
  for (int walked = 0;; ++walked) {
    const bool options = next == kIPv6HopByHop || next == kIPv6Routing || next == kIPv6DestOptions;
    if (!options && next != kIPv6Fragment) break;
    if (walked == kMaxIPv6Extensions || total - at < 8) return std::nullopt;
    if (next == kIPv6Fragment) {
      const uint16_t frag = Be16(d, at + 2);
      const uint16_t offset = frag >> 3;
      const bool more = (frag & 1) != 0;
      next = d[at];
      at += 8;
      if (offset == 0 && !more) continue;  // atomic: the datagram is whole
      ip.fragment = true;
      ip.id = Be32(d, at - 4);
      ip.fragment_offset = offset;
      ip.more_fragments = more;
      break;
    }
    const size_t len = (size_t{d[at + 1]} + 1) * 8;
    if (len > total - at) return std::nullopt;
    next = d[at];
    at += len;
  }
  ip.protocol = next;
  ip.header = d.first(at);
  ip.payload = d.subspan(at, total - at);
  return ip;
}

std::optional<UDP> DecodeUDP(Bytes s) {
  if (s.size() < 8) return std::nullopt;
  UDP u;
  u.src_port = Be16(s, 0);
  u.dst_port = Be16(s, 2);
  u.length = Be16(s, 4);
  if (u.length >= 1 && u.length < 8) return std::nullopt;
  const size_t end = u.length == 0 ? s.size() : std::min<size_t>(u.length, s.size());
  u.payload = s.subspan(8, end - 8);
  return u;
}

std::optional<TCP> DecodeTCP(Bytes s) {
  if (s.size() < 20) return std::nullopt;
  const size_t data_offset = size_t{static_cast<uint8_t>(s[12] >> 4)} * 4;
  if (data_offset < 20 || data_offset > s.size()) return std::nullopt;
  TCP t;
  t.src_port = Be16(s, 0);
  t.dst_port = Be16(s, 2);
  t.seq = Be32(s, 4);
  t.ack = Be32(s, 8);
  t.flags = s[13];
  t.payload = s.subspan(data_offset);
  return t;
}

Packet::Packet(std::vector<uint8_t> frame, int link_type, Metadata meta)
    : frame_(std::move(frame)), data_(frame_), link_type_(link_type), meta_(meta) {
  if (meta_.capture_length < meta_.length) meta_.truncated = true;
  Decode();
}

Packet::Packet(Bytes frame, int link_type, Metadata meta)
    : data_(frame), link_type_(link_type), meta_(meta) {
  if (meta_.capture_length < meta_.length) meta_.truncated = true;
  Decode();
}

Packet Packet::Clone() const {
  return {std::vector<uint8_t>(data_.begin(), data_.end()), link_type_, meta_};
}

void Packet::Decode() {
  const L3 l3 = LinkLayer(link_type_, data_);
  if (l3.kind == Network::kIPv6) {
    ipv6_ = l3.bytes.size() >= 40 && (l3.bytes[0] >> 4) == 6;
    if (ipv6_) ipv6_layer_ = DecodeIPv6(l3.bytes);
    return;
  }
  if (l3.kind != Network::kIPv4) return;
  ipv4_ = DecodeIPv4(l3.bytes);
  if (!ipv4_ || ipv4_->IsFragment()) return;
  if (ipv4_->protocol == 17) {
    udp_ = DecodeUDP(ipv4_->payload);
  } else if (ipv4_->protocol == 6) {
    tcp_ = DecodeTCP(ipv4_->payload);
  }
}

}  // namespace tavrel::packet
