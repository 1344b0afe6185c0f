// Test support: builds link-layer frames (Ethernet with VLAN tags, Linux cooked v1/v2, raw IP,
// BSD loopback) carrying IPv4 with UDP or TCP, IPv4 fragments of a datagram, and decoded
// packet::Packet values from them. Checksums are computed, so the frames are also valid on a
// real wire. Plain functions and value types; safe on any thread.
//
// Typical use:
//   auto frame = FrameBuilder().from("10.0.0.1", 5060).to("10.0.0.2", 5060).udp("INVITE ...");
//   packet::Packet p = MakePacket(frame);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packet/packet.h"

namespace tavrel::testsupport {

using Frame = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// "a.b.c.d" to a host-order address; aborts the test program on a malformed literal.
uint32_t IPv4Addr(std::string_view dotted);
// The bytes of a text.
ByteView BytesOf(std::string_view s);

struct IPv4Fields {
  uint32_t src = 0;  // host order
  uint32_t dst = 0;
  uint8_t protocol = 17;
  uint8_t ttl = 64;
  uint16_t id = 0;
  bool dont_fragment = false;
  bool more_fragments = false;
  uint16_t fragment_offset = 0;  // 8-byte units
  std::vector<uint8_t> options;  // padded to a multiple of 4 bytes
};

struct TCPFields {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = packet::TCP::kACK | packet::TCP::kPSH;
  uint16_t window = 65535;
  std::vector<uint8_t> options;  // padded to a multiple of 4 bytes
};

// IPv4 header (checksum filled) followed by payload; total length = header + payload.
Frame IPv4Datagram(const IPv4Fields& ip, ByteView payload);
// UDP header and payload; length field = 8 + payload size; checksum over the pseudo header.
Frame UDPSegment(uint32_t src, uint32_t dst, uint16_t src_port, uint16_t dst_port,
                 ByteView payload);
// TCP header and payload with checksum.
Frame TCPSegment(uint32_t src, uint32_t dst, const TCPFields& tcp, ByteView payload);

// Splits a whole IPv4 datagram (header without options is fine) into fragments whose
// payloads hold at most max_payload bytes (rounded down to a multiple of 8).
std::vector<Frame> FragmentIPv4(ByteView datagram, size_t max_payload);

// IPv6 (RFC 8200). Addresses as 16 bytes; extension headers as (type, body) pairs, each body
// padded with zeros so that the header takes a multiple of 8 bytes.
using IPv6Address = std::array<uint8_t, 16>;
// An IPv6 literal to its bytes; aborts the test program on a malformed literal.
IPv6Address IPv6Addr(std::string_view text);

struct IPv6Extension {
  uint8_t type = 0;  // 0 hop-by-hop, 43 routing, 60 destination options
  std::vector<uint8_t> body;
};

struct IPv6Fields {
  IPv6Address src{};
  IPv6Address dst{};
  uint8_t next_header = 17;  // the upper layer after the extension headers
  uint8_t hop_limit = 64;
  std::vector<IPv6Extension> extensions;  // in order, before the upper layer
};

// Fields from src to dst with the given upper layer and extension headers.
IPv6Fields Fields6(const IPv6Address& src, const IPv6Address& dst, uint8_t next_header = 17,
                   std::vector<IPv6Extension> extensions = {});

// The fixed header, the extension headers and payload; payload length set.
Frame IPv6Datagram(const IPv6Fields& ip, ByteView payload);
// UDP over IPv6 with its pseudo-header checksum.
Frame UDPSegment6(const IPv6Address& src, const IPv6Address& dst, uint16_t src_port,
                  uint16_t dst_port, ByteView payload);
Frame TCPSegment6(const IPv6Address& src, const IPv6Address& dst, const TCPFields& tcp,
                  ByteView payload);
// Splits the upper-layer part of an IPv6 datagram built from ip (payload = its UDP or TCP
// segment) into fragments with a fragment header of identification id, each carrying at most
// max_payload data bytes (rounded down to a multiple of 8). ip's extension headers stay in front
// of the fragment header (the unfragmentable part).
std::vector<Frame> FragmentIPv6(const IPv6Fields& ip, ByteView payload, uint32_t id,
                                size_t max_payload);

struct VLANTag {
  uint16_t tpid = 0x8100;  // 0x88a8 for an 802.1ad service tag
  uint16_t vid = 0;
};

// Wraps a network-layer packet in the link layer of linkType (packet::kLink*, also 12 and
// 14 for raw IP). ether_type is 0x0800 or 0x86DD (for NULL/LOOP it picks the address family).
// tags apply to Ethernet only, outermost first.
Frame WrapLink(int link_type, ByteView l3, uint16_t ether_type = 0x0800,
               const std::vector<VLANTag>& tags = {});

// Fluent builder for whole frames of one flow.
class FrameBuilder {
 public:
  FrameBuilder& From(std::string_view ip, uint16_t port);
  FrameBuilder& To(std::string_view ip, uint16_t port);
  FrameBuilder& Link(int link_type);
  FrameBuilder& Vlan(uint16_t vid, uint16_t tpid = 0x8100);  // adds one tag (outermost first)
  FrameBuilder& IPID(uint16_t id);
  FrameBuilder& TTL(uint8_t ttl);

  // The IPv4 datagram alone (no link layer).
  Frame UDPDatagram(ByteView payload) const;
  Frame TCPDatagram(const TCPFields& tcp, ByteView payload) const;  // ports from from()/to()

  Frame UDP(ByteView payload) const;
  Frame UDP(std::string_view payload) const { return UDP(BytesOf(payload)); }
  Frame TCP(const TCPFields& tcp, ByteView payload) const;
  Frame TCP(const TCPFields& tcp, std::string_view payload) const {
    return this->TCP(tcp, BytesOf(payload));
  }
  // A UDP datagram cut into IPv4 fragments, each wrapped in the link layer.
  std::vector<Frame> UDPFragments(ByteView payload, size_t max_fragment_payload) const;
  // Any network-layer bytes wrapped in this builder's link layer.
  Frame Wrap(ByteView l3, uint16_t ether_type = 0x0800) const;

 private:
  uint32_t src_ = 0x0A000001;  // 10.0.0.1
  uint32_t dst_ = 0x0A000002;  // 10.0.0.2
  uint16_t src_port_ = 5060;
  uint16_t dst_port_ = 5060;
  int link_type_ = packet::kLinkEthernet;
  std::vector<VLANTag> tags_;
  uint16_t id_ = 1;
  uint8_t ttl_ = 64;
};

// Decodes frame as a captured packet (captured length = frame size unless orig_len is larger).
packet::Packet MakePacket(const Frame& frame, int link_type = packet::kLinkEthernet,
                          int64_t timestamp_ns = 0, uint32_t orig_len = 0);

}  // namespace tavrel::testsupport
