/*
 * Packets are built from the inside out: a UDP or TCP segment first, then the IP header in front
 * of it, then the link header, each step returning a new byte vector. A checksum is summed while
 * its own field is still zero, then folded and stored, so a later change to a covered byte leaves
 * it stale. The segment functions need the same addresses as the IP header because the pseudo
 * header covers them. FrameBuilder holds the settings of one flow and runs this chain for IPv4.
 */
#include "support/packet_builder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavrel::testsupport {
namespace {

// Appends in network order, high byte first: 5060 (0x13C4) becomes 13 C4.
void Put16(Frame& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v >> 8));
  f.push_back(static_cast<uint8_t>(v));
}
void Put32(Frame& f, uint32_t v) {
  Put16(f, static_cast<uint16_t>(v >> 16));
  Put16(f, static_cast<uint16_t>(v));
}
// Overwrites in place, so bytes at and at + 1 must already exist in f.
void Set16(Frame& f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}

// Adds b to sum as big-endian 16-bit words and leaves the carries unfolded, so that sums can be
// chained. An odd last byte is the high half of a word padded with zero: 01 02 03 gives 0x0102 +
// 0x0300 = 0x0402. Only the last part of a chain may therefore have an odd length.
uint32_t SumWords(ByteView b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>((b[i] << 8) | b[i + 1]);
  if (b.size() % 2 == 1) sum += static_cast<uint32_t>(b.back() << 8);
  return sum;
}
// Folds the carries back into the low 16 bits, then inverts: 0x2ABCD becomes 0xABCD + 2 = 0xABCF,
// and the result is 0x5430.
uint16_t Finish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
// Gives the unfolded start value for SumWords over a segment. len counts the transport header and
// the payload.
uint32_t PseudoHeader(uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + proto +
         static_cast<uint32_t>(len);
}

// Pads by the size of all of f, which works because both callers have exactly a 20-byte fixed
// header in it: 3 option bytes make 23, padded to 24. The header length is a 4-bit count of 4-byte
// words, so options must stay within 40 bytes.
void PadTo4(Frame& f, const std::vector<uint8_t>& options) {
  f.insert(f.end(), options.begin(), options.end());
  while (f.size() % 4 != 0) f.push_back(0);
}

}  // namespace

uint32_t IPv4Addr(std::string_view dotted) {
  in_addr a{};
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string s(dotted);
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) {
    std::fprintf(stderr, "testsupport: bad IPv4 literal %s\n", s.c_str());
    std::abort();
  }
  return ntohl(a.s_addr);
}

// The view borrows the memory of s, which must outlive it.
ByteView BytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Frame IPv4Datagram(const IPv4Fields& ip, ByteView payload) {
  Frame f;
  f.reserve(60 + payload.size());
  // Zeroes the fixed header, so the checksum field counts as zero when the header is summed.
  f.resize(20);
  PadTo4(f, ip.options);
  const size_t header_len = f.size();
  // Version in the high half, header length in 4-byte words in the low half: 20 bytes give 0x45,
  // 24 give 0x46.
  f[0] = static_cast<uint8_t>(0x40 | (header_len / 4));
  Set16(f, 2, static_cast<uint16_t>(header_len + payload.size()));
  Set16(f, 4, ip.id);
  // The flags share this word with the 13-bit offset: more_fragments at offset 185 (byte 1480)
  // gives 0x20B9.
  Set16(f, 6,
        static_cast<uint16_t>((ip.dont_fragment ? 0x4000 : 0) | (ip.more_fragments ? 0x2000 : 0) |
                              (ip.fragment_offset & 0x1FFF)));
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
  // The IPv4 checksum covers the header alone, so it is taken before the payload is appended.
  Set16(f, 10, Finish(SumWords(f)));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Frame UDPSegment(uint32_t src, uint32_t dst, uint16_t src_port, uint16_t dst_port,
                 ByteView payload) {
  Frame f;
  f.reserve(8 + payload.size());
  Put16(f, src_port);
  Put16(f, dst_port);
  Put16(f, static_cast<uint16_t>(8 + payload.size()));
  Put16(f, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  uint16_t sum = Finish(SumWords(f, PseudoHeader(src, dst, 17, f.size())));
  // In UDP a zero checksum means that none was computed; 0xFFFF is the equivalent value in one's
  // complement arithmetic.
  if (sum == 0) sum = 0xFFFF;
  Set16(f, 6, sum);
  return f;
}

Frame TCPSegment(uint32_t src, uint32_t dst, const TCPFields& tcp, ByteView payload) {
  Frame f;
  f.reserve(60 + payload.size());
  Put16(f, tcp.src_port);
  Put16(f, tcp.dst_port);
  Put32(f, tcp.seq);
  Put32(f, tcp.ack);
  Put16(f, 0);  // data offset and flags, set below
  Put16(f, tcp.window);
  Put16(f, 0);  // checksum
  Put16(f, 0);  // urgent pointer
  PadTo4(f, tcp.options);
  // The header length in 4-byte words goes in the high half: 20 bytes give 0x50. It must be taken
  // before the payload joins f.
  f[12] = static_cast<uint8_t>((f.size() / 4) << 4);
  f[13] = tcp.flags;
  f.insert(f.end(), payload.begin(), payload.end());
  Set16(f, 16, Finish(SumWords(f, PseudoHeader(src, dst, 6, f.size()))));
  return f;
}

IPv6Address IPv6Addr(std::string_view text) {
  IPv6Address a{};
  const std::string s(text);
  if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) {
    std::fprintf(stderr, "testsupport: bad IPv6 literal %s\n", s.c_str());
    std::abort();
  }
  return a;
}

namespace {

// The fixed header with next header `next`, followed by the extension headers (the last one
// pointing at `last_next`) and payload.
Frame IPv6Packet(const IPv6Fields& ip, uint8_t last_next, ByteView payload) {
  Frame ext;
  for (size_t i = 0; i < ip.extensions.size(); ++i) {
    const auto& e = ip.extensions[i];
    const size_t start = ext.size();
    // Each extension header names the type of the one after it, and the last one names last_next.
    ext.push_back(i + 1 < ip.extensions.size() ? ip.extensions[i + 1].type : last_next);
    ext.push_back(0);
    ext.insert(ext.end(), e.body.begin(), e.body.end());
    while ((ext.size() - start) % 8 != 0 || ext.size() - start < 8) ext.push_back(0);
    // The length counts 8-byte units beyond the first: a 4-byte body fills 8 bytes and gives 0, a
    // 7-byte body is padded to 16 and gives 1.
    ext[start + 1] = static_cast<uint8_t>((ext.size() - start) / 8 - 1);
  }
  Frame f;
  Put32(f, 0x60000000);
  // Unlike the IPv4 total length, this leaves out the fixed header but counts the extension
  // headers.
  Put16(f, static_cast<uint16_t>(ext.size() + payload.size()));
  f.push_back(ip.extensions.empty() ? last_next : ip.extensions[0].type);
  f.push_back(ip.hop_limit);
  f.insert(f.end(), ip.src.begin(), ip.src.end());
  f.insert(f.end(), ip.dst.begin(), ip.dst.end());
  f.insert(f.end(), ext.begin(), ext.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The addresses have an even size, so their sums chain without padding. proto is the upper layer's
// number, even when extension headers come first.
uint32_t PseudoHeader6(const IPv6Address& src, const IPv6Address& dst, uint8_t proto, size_t len) {
  uint32_t sum = SumWords(src);
  sum = SumWords(dst, sum);
  return sum + static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xFFFF) + proto;
}

}  // namespace

IPv6Fields Fields6(const IPv6Address& src, const IPv6Address& dst, uint8_t next_header,
                   std::vector<IPv6Extension> extensions) {
  IPv6Fields f;
  f.src = src;
  f.dst = dst;
  f.next_header = next_header;
  f.extensions = std::move(extensions);
  return f;
}

Frame IPv6Datagram(const IPv6Fields& ip, ByteView payload) {
  return IPv6Packet(ip, ip.next_header, payload);
}

Frame UDPSegment6(const IPv6Address& src, const IPv6Address& dst, uint16_t src_port,
                  uint16_t dst_port, ByteView payload) {
  Frame f = UDPSegment(0, 0, src_port, dst_port, payload);
  // The IPv4 checksum from UDPSegment has to be cleared first, or it would be summed as data.
  Set16(f, 6, 0);
  uint16_t sum = Finish(SumWords(f, PseudoHeader6(src, dst, 17, f.size())));
  if (sum == 0) sum = 0xFFFF;
  Set16(f, 6, sum);
  return f;
}

Frame TCPSegment6(const IPv6Address& src, const IPv6Address& dst, const TCPFields& tcp,
                  ByteView payload) {
  Frame f = TCPSegment(0, 0, tcp, payload);
  Set16(f, 16, 0);
  Set16(f, 16, Finish(SumWords(f, PseudoHeader6(src, dst, 6, f.size()))));
  return f;
}

std::vector<Frame> FragmentIPv6(const IPv6Fields& ip, ByteView payload, uint32_t id,
                                size_t max_payload) {
  // Fragment offsets count 8-byte units, so every fragment but the last must hold a multiple of 8:
  // 100 becomes 96. The minimum of 8 also keeps the loop moving.
  const size_t step = std::max<size_t>(8, max_payload / 8 * 8);
  std::vector<Frame> out;
  for (size_t off = 0; off < payload.size(); off += step) {
    const size_t n = std::min(step, payload.size() - off);
    Frame frag;
    frag.push_back(ip.next_header);
    frag.push_back(0);
    // off is a multiple of 8, so its low three bits are free and bit 0 can say that more follows.
    // 200 bytes in steps of 96 give 0x0001, 0x0061 and 0x00C0.
    Put16(frag, static_cast<uint16_t>(off | (off + n < payload.size() ? 1 : 0)));
    Put32(frag, id);
    frag.insert(frag.end(), payload.begin() + static_cast<ptrdiff_t>(off),
                payload.begin() + static_cast<ptrdiff_t>(off + n));
    // 44 is the fragment header, which starts the payload here and so follows the extension
    // headers.
    out.push_back(IPv6Packet(ip, 44, frag));
  }
  return out;
}

std::vector<Frame> FragmentIPv4(ByteView datagram, size_t max_payload) {
  // The datagram must hold at least its whole header, as nothing here checks its size.
  const size_t header_len = size_t{datagram[0] & 0x0Fu} * 4;
  const ByteView header = datagram.first(header_len);
  const ByteView body = datagram.subspan(header_len);
  const size_t step = std::max<size_t>(8, max_payload / 8 * 8);
  // Only the fields copied below carry over; options and the don't-fragment flag do not.
  IPv4Fields ip;
  ip.id = static_cast<uint16_t>((header[4] << 8) | header[5]);
  ip.ttl = header[8];
  ip.protocol = header[9];
  ip.src = (uint32_t{header[12]} << 24) | (uint32_t{header[13]} << 16) |
           (uint32_t{header[14]} << 8) | header[15];
  ip.dst = (uint32_t{header[16]} << 24) | (uint32_t{header[17]} << 16) |
           (uint32_t{header[18]} << 8) | header[19];
  std::vector<Frame> out;
  // The off == 0 case lets an empty body through once, giving one datagram with no payload.
  for (size_t off = 0; off < body.size() || off == 0; off += step) {
    const size_t n = std::min(step, body.size() - off);
    ip.fragment_offset = static_cast<uint16_t>(off / 8);
    ip.more_fragments = off + n < body.size();
    out.push_back(IPv4Datagram(ip, body.subspan(off, n)));
    if (body.empty()) break;
  }
  return out;
}

Frame WrapLink(int link_type, ByteView l3, uint16_t ether_type, const std::vector<VLANTag>& tags) {
  Frame f;
  f.reserve(32 + l3.size());
  const bool v6 = ether_type == 0x86DD;
  switch (link_type) {
    case packet::kLinkEthernet: {
      static constexpr uint8_t kMacs[12] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
      f.assign(std::begin(kMacs), std::end(kMacs));
      for (const auto& t : tags) {
        Put16(f, t.tpid);
        Put16(f, t.vid & 0x0FFF);
      }
      // The real type follows the tags, since each tpid takes the place where a reader expects an
      // EtherType.
      Put16(f, ether_type);
      break;
    }
    case packet::kLinkLinuxSLL:
      Put16(f, 0);  // packet type: to us
      Put16(f, 1);  // ARPHRD_ETHER
      Put16(f, 6);  // address length
      for (int i = 0; i < 8; ++i) f.push_back(i < 6 ? 0x02 : 0);
      Put16(f, ether_type);
      break;
    case packet::kLinkLinuxSLL2:
      Put16(f, ether_type);
      Put16(f, 0);     // reserved
      Put32(f, 1);     // interface index
      Put16(f, 1);     // ARPHRD_ETHER
      f.push_back(0);  // packet type
      f.push_back(6);  // address length
      for (int i = 0; i < 8; ++i) f.push_back(i < 6 ? 0x02 : 0);
      break;
    case packet::kLinkNull: {
      // Written low byte first, so IPv4 gives 02 00 00 00; the LOOP header below has the same
      // number in network order, 00 00 00 02.
      const uint32_t family = v6 ? 30 : 2;  // little-endian host order
      for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(family >> (8 * i)));
      break;
    }
    case packet::kLinkLoop:
      Put32(f, v6 ? 30 : 2);
      break;
    default:  // raw IP and anything unknown: no link header
      break;
  }
  f.insert(f.end(), l3.begin(), l3.end());
  return f;
}

FrameBuilder& FrameBuilder::From(std::string_view ip, uint16_t port) {
  src_ = IPv4Addr(ip);
  src_port_ = port;
  return *this;
}
FrameBuilder& FrameBuilder::To(std::string_view ip, uint16_t port) {
  dst_ = IPv4Addr(ip);
  dst_port_ = port;
  return *this;
}
FrameBuilder& FrameBuilder::Link(int link_type) {
  link_type_ = link_type;
  return *this;
}
FrameBuilder& FrameBuilder::Vlan(uint16_t vid, uint16_t tpid) {
  tags_.push_back({tpid, vid});
  return *this;
}
FrameBuilder& FrameBuilder::IPID(uint16_t id) {
  id_ = id;
  return *this;
}
FrameBuilder& FrameBuilder::TTL(uint8_t ttl) {
  ttl_ = ttl;
  return *this;
}

Frame FrameBuilder::UDPDatagram(ByteView payload) const {
  IPv4Fields ip;
  ip.src = src_;
  ip.dst = dst_;
  ip.protocol = 17;
  ip.id = id_;
  ip.ttl = ttl_;
  return IPv4Datagram(ip, UDPSegment(src_, dst_, src_port_, dst_port_, payload));
}

Frame FrameBuilder::TCPDatagram(const TCPFields& tcp, ByteView payload) const {
  TCPFields t = tcp;
  // Port 0 stands for unset and takes the flow's port, so this builder cannot send a real port 0.
  if (t.src_port == 0) t.src_port = src_port_;
  if (t.dst_port == 0) t.dst_port = dst_port_;
  IPv4Fields ip;
  ip.src = src_;
  ip.dst = dst_;
  ip.protocol = 6;
  ip.id = id_;
  ip.ttl = ttl_;
  ip.dont_fragment = true;
  return IPv4Datagram(ip, TCPSegment(src_, dst_, t, payload));
}

Frame FrameBuilder::UDP(ByteView payload) const {
  return Wrap(UDPDatagram(payload));
}

Frame FrameBuilder::TCP(const TCPFields& tcp, ByteView payload) const {
  return Wrap(TCPDatagram(tcp, payload));
}

std::vector<Frame> FrameBuilder::UDPFragments(ByteView payload, size_t max_fragment_payload) const {
  std::vector<Frame> out;
  for (const auto& frag : FragmentIPv4(UDPDatagram(payload), max_fragment_payload)) {
    // Wrapping comes after the split, so each fragment gets its own link header and tags.
    out.push_back(Wrap(frag));
  }
  return out;
}

Frame FrameBuilder::Wrap(ByteView l3, uint16_t ether_type) const {
  return WrapLink(link_type_, l3, ether_type, tags_);
}

packet::Packet MakePacket(const Frame& frame, int link_type, int64_t timestamp_ns,
                          uint32_t orig_len) {
  packet::Metadata meta;
  meta.timestamp_ns = timestamp_ns;
  meta.capture_length = static_cast<uint32_t>(frame.size());
  // orig_len can only raise the length: 60 bytes with orig_len 1500 look cut short, while 0 leaves
  // 60.
  meta.length = std::max(meta.capture_length, orig_len);
  return packet::Packet(frame, link_type, meta);
}

}  // namespace tavrel::testsupport
