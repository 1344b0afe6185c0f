#include "support/packet_builder.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

namespace tavrel::testsupport {
namespace {

void put16(Frame& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v >> 8));
  f.push_back(static_cast<uint8_t>(v));
}
void put32(Frame& f, uint32_t v) {
  put16(f, static_cast<uint16_t>(v >> 16));
  put16(f, static_cast<uint16_t>(v));
}
void set16(Frame& f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}

uint32_t sumWords(ByteView b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>((b[i] << 8) | b[i + 1]);
  if (b.size() % 2 == 1) sum += static_cast<uint32_t>(b.back() << 8);
  return sum;
}
uint16_t finish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
uint32_t pseudoHeader(uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + proto +
         static_cast<uint32_t>(len);
}

void padTo4(Frame& f, const std::vector<uint8_t>& options) {
  f.insert(f.end(), options.begin(), options.end());
  while (f.size() % 4 != 0) f.push_back(0);
}

}  // namespace

uint32_t ipv4Addr(std::string_view dotted) {
  in_addr a{};
  const std::string s(dotted);
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) {
    std::fprintf(stderr, "testsupport: bad IPv4 literal %s\n", s.c_str());
    std::abort();
  }
  return ntohl(a.s_addr);
}

ByteView bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Frame ipv4Datagram(const IPv4Fields& ip, ByteView payload) {
  Frame f;
  f.reserve(60 + payload.size());
  f.resize(20);
  padTo4(f, ip.options);
  const size_t headerLen = f.size();
  f[0] = static_cast<uint8_t>(0x40 | (headerLen / 4));
  set16(f, 2, static_cast<uint16_t>(headerLen + payload.size()));
  set16(f, 4, ip.id);
  set16(f, 6,
        static_cast<uint16_t>((ip.dontFragment ? 0x4000 : 0) | (ip.moreFragments ? 0x2000 : 0) |
                              (ip.fragmentOffset & 0x1FFF)));
  f[8] = ip.ttl;
  f[9] = ip.protocol;
  f[12] = static_cast<uint8_t>(ip.src >> 24);
  f[13] = static_cast<uint8_t>(ip.src >> 16);
  f[14] = static_cast<uint8_t>(ip.src >> 8);
  f[15] = static_cast<uint8_t>(ip.src);
  f[16] = static_cast<uint8_t>(ip.dst >> 24);
  f[17] = static_cast<uint8_t>(ip.dst >> 16);
  f[18] = static_cast<uint8_t>(ip.dst >> 8);
  f[19] = static_cast<uint8_t>(ip.dst);
  set16(f, 10, finish(sumWords(f)));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Frame udpSegment(uint32_t src, uint32_t dst, uint16_t srcPort, uint16_t dstPort, ByteView payload) {
  Frame f;
  f.reserve(8 + payload.size());
  put16(f, srcPort);
  put16(f, dstPort);
  put16(f, static_cast<uint16_t>(8 + payload.size()));
  put16(f, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  uint16_t sum = finish(sumWords(f, pseudoHeader(src, dst, 17, f.size())));
  if (sum == 0) sum = 0xFFFF;
  set16(f, 6, sum);
  return f;
}

Frame tcpSegment(uint32_t src, uint32_t dst, const TCPFields& tcp, ByteView payload) {
  Frame f;
  f.reserve(60 + payload.size());
  put16(f, tcp.srcPort);
  put16(f, tcp.dstPort);
  put32(f, tcp.seq);
  put32(f, tcp.ack);
  put16(f, 0);  // data offset and flags, set below
  put16(f, tcp.window);
  put16(f, 0);  // checksum
  put16(f, 0);  // urgent pointer
  padTo4(f, tcp.options);
  f[12] = static_cast<uint8_t>((f.size() / 4) << 4);
  f[13] = tcp.flags;
  f.insert(f.end(), payload.begin(), payload.end());
  set16(f, 16, finish(sumWords(f, pseudoHeader(src, dst, 6, f.size()))));
  return f;
}

std::vector<Frame> fragmentIPv4(ByteView datagram, size_t maxPayload) {
  const size_t headerLen = size_t{datagram[0] & 0x0Fu} * 4;
  const ByteView header = datagram.first(headerLen);
  const ByteView body = datagram.subspan(headerLen);
  const size_t step = std::max<size_t>(8, maxPayload / 8 * 8);
  IPv4Fields ip;
  ip.id = static_cast<uint16_t>((header[4] << 8) | header[5]);
  ip.ttl = header[8];
  ip.protocol = header[9];
  ip.src = (uint32_t{header[12]} << 24) | (uint32_t{header[13]} << 16) |
           (uint32_t{header[14]} << 8) | header[15];
  ip.dst = (uint32_t{header[16]} << 24) | (uint32_t{header[17]} << 16) |
           (uint32_t{header[18]} << 8) | header[19];
  std::vector<Frame> out;
  for (size_t off = 0; off < body.size() || off == 0; off += step) {
    const size_t n = std::min(step, body.size() - off);
    ip.fragmentOffset = static_cast<uint16_t>(off / 8);
    ip.moreFragments = off + n < body.size();
    out.push_back(ipv4Datagram(ip, body.subspan(off, n)));
    if (body.empty()) break;
  }
  return out;
}

Frame wrapLink(int linkType, ByteView l3, uint16_t etherType, const std::vector<VLANTag>& tags) {
  Frame f;
  f.reserve(32 + l3.size());
  const bool v6 = etherType == 0x86DD;
  switch (linkType) {
    case packet::kLinkEthernet: {
      static constexpr uint8_t kMacs[12] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
      f.assign(std::begin(kMacs), std::end(kMacs));
      for (const auto& t : tags) {
        put16(f, t.tpid);
        put16(f, t.vid & 0x0FFF);
      }
      put16(f, etherType);
      break;
    }
    case packet::kLinkLinuxSLL:
      put16(f, 0);  // packet type: to us
      put16(f, 1);  // ARPHRD_ETHER
      put16(f, 6);  // address length
      for (int i = 0; i < 8; ++i) f.push_back(i < 6 ? 0x02 : 0);
      put16(f, etherType);
      break;
    case packet::kLinkLinuxSLL2:
      put16(f, etherType);
      put16(f, 0);     // reserved
      put32(f, 1);     // interface index
      put16(f, 1);     // ARPHRD_ETHER
      f.push_back(0);  // packet type
      f.push_back(6);  // address length
      for (int i = 0; i < 8; ++i) f.push_back(i < 6 ? 0x02 : 0);
      break;
    case packet::kLinkNull: {
      const uint32_t family = v6 ? 30 : 2;  // little-endian host order
      for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(family >> (8 * i)));
      break;
    }
    case packet::kLinkLoop:
      put32(f, v6 ? 30 : 2);
      break;
    default:  // raw IP and anything unknown: no link header
      break;
  }
  f.insert(f.end(), l3.begin(), l3.end());
  return f;
}

FrameBuilder& FrameBuilder::from(std::string_view ip, uint16_t port) {
  src_ = ipv4Addr(ip);
  srcPort_ = port;
  return *this;
}
FrameBuilder& FrameBuilder::to(std::string_view ip, uint16_t port) {
  dst_ = ipv4Addr(ip);
  dstPort_ = port;
  return *this;
}
FrameBuilder& FrameBuilder::link(int linkType) {
  linkType_ = linkType;
  return *this;
}
FrameBuilder& FrameBuilder::vlan(uint16_t vid, uint16_t tpid) {
  tags_.push_back({tpid, vid});
  return *this;
}
FrameBuilder& FrameBuilder::ipID(uint16_t id) {
  id_ = id;
  return *this;
}
FrameBuilder& FrameBuilder::ttl(uint8_t ttl) {
  ttl_ = ttl;
  return *this;
}

Frame FrameBuilder::udpDatagram(ByteView payload) const {
  IPv4Fields ip;
  ip.src = src_;
  ip.dst = dst_;
  ip.protocol = 17;
  ip.id = id_;
  ip.ttl = ttl_;
  return ipv4Datagram(ip, udpSegment(src_, dst_, srcPort_, dstPort_, payload));
}

Frame FrameBuilder::tcpDatagram(const TCPFields& tcp, ByteView payload) const {
  TCPFields t = tcp;
  if (t.srcPort == 0) t.srcPort = srcPort_;
  if (t.dstPort == 0) t.dstPort = dstPort_;
  IPv4Fields ip;
  ip.src = src_;
  ip.dst = dst_;
  ip.protocol = 6;
  ip.id = id_;
  ip.ttl = ttl_;
  ip.dontFragment = true;
  return ipv4Datagram(ip, tcpSegment(src_, dst_, t, payload));
}

Frame FrameBuilder::udp(ByteView payload) const {
  return wrap(udpDatagram(payload));
}

Frame FrameBuilder::tcp(const TCPFields& tcp, ByteView payload) const {
  return wrap(tcpDatagram(tcp, payload));
}

std::vector<Frame> FrameBuilder::udpFragments(ByteView payload, size_t maxFragmentPayload) const {
  std::vector<Frame> out;
  for (const auto& frag : fragmentIPv4(udpDatagram(payload), maxFragmentPayload)) {
    out.push_back(wrap(frag));
  }
  return out;
}

Frame FrameBuilder::wrap(ByteView l3, uint16_t etherType) const {
  return wrapLink(linkType_, l3, etherType, tags_);
}

packet::Packet makePacket(const Frame& frame, int linkType, int64_t timestampNs, uint32_t origLen) {
  packet::Metadata meta;
  meta.timestampNs = timestampNs;
  meta.captureLength = static_cast<uint32_t>(frame.size());
  meta.length = std::max(meta.captureLength, origLen);
  return packet::Packet(frame, linkType, meta);
}

}  // namespace tavrel::testsupport
