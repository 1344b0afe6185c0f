// Test support: builds link-layer frames (Ethernet with VLAN tags, Linux cooked v1/v2, raw IP,
// BSD loopback) carrying IPv4 with UDP or TCP, IPv4 fragments of a datagram, and decoded
// packet::Packet values from them. Checksums are computed, so the frames are also valid on a
// real wire. Plain functions and value types; safe on any thread.
//
// Typical use:
//   auto frame = FrameBuilder().from("10.0.0.1", 5060).to("10.0.0.2", 5060).udp("INVITE ...");
//   packet::Packet p = makePacket(frame);
#pragma once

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
uint32_t ipv4Addr(std::string_view dotted);
// The bytes of a text.
ByteView bytesOf(std::string_view s);

struct IPv4Fields {
  uint32_t src = 0;  // host order
  uint32_t dst = 0;
  uint8_t protocol = 17;
  uint8_t ttl = 64;
  uint16_t id = 0;
  bool dontFragment = false;
  bool moreFragments = false;
  uint16_t fragmentOffset = 0;   // 8-byte units
  std::vector<uint8_t> options;  // padded to a multiple of 4 bytes
};

struct TCPFields {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = packet::TCP::kACK | packet::TCP::kPSH;
  uint16_t window = 65535;
  std::vector<uint8_t> options;  // padded to a multiple of 4 bytes
};

// IPv4 header (checksum filled) followed by payload; total length = header + payload.
Frame ipv4Datagram(const IPv4Fields& ip, ByteView payload);
// UDP header and payload; length field = 8 + payload size; checksum over the pseudo header.
Frame udpSegment(uint32_t src, uint32_t dst, uint16_t srcPort, uint16_t dstPort, ByteView payload);
// TCP header and payload with checksum.
Frame tcpSegment(uint32_t src, uint32_t dst, const TCPFields& tcp, ByteView payload);

// Splits a whole IPv4 datagram (header without options is fine) into fragments whose
// payloads hold at most maxPayload bytes (rounded down to a multiple of 8).
std::vector<Frame> fragmentIPv4(ByteView datagram, size_t maxPayload);

struct VLANTag {
  uint16_t tpid = 0x8100;  // 0x88a8 for an 802.1ad service tag
  uint16_t vid = 0;
};

// Wraps a network-layer packet in the link layer of linkType (packet::kLink*, also 12 and
// 14 for raw IP). etherType is 0x0800 or 0x86DD (for NULL/LOOP it picks the address family).
// tags apply to Ethernet only, outermost first.
Frame wrapLink(int linkType, ByteView l3, uint16_t etherType = 0x0800,
               const std::vector<VLANTag>& tags = {});

// Fluent builder for whole frames of one flow.
class FrameBuilder {
 public:
  FrameBuilder& from(std::string_view ip, uint16_t port);
  FrameBuilder& to(std::string_view ip, uint16_t port);
  FrameBuilder& link(int linkType);
  FrameBuilder& vlan(uint16_t vid, uint16_t tpid = 0x8100);  // adds one tag (outermost first)
  FrameBuilder& ipID(uint16_t id);
  FrameBuilder& ttl(uint8_t ttl);

  // The IPv4 datagram alone (no link layer).
  Frame udpDatagram(ByteView payload) const;
  Frame tcpDatagram(const TCPFields& tcp, ByteView payload) const;  // ports from from()/to()

  Frame udp(ByteView payload) const;
  Frame udp(std::string_view payload) const { return udp(bytesOf(payload)); }
  Frame tcp(const TCPFields& tcp, ByteView payload) const;
  Frame tcp(const TCPFields& tcp, std::string_view payload) const {
    return this->tcp(tcp, bytesOf(payload));
  }
  // A UDP datagram cut into IPv4 fragments, each wrapped in the link layer.
  std::vector<Frame> udpFragments(ByteView payload, size_t maxFragmentPayload) const;
  // Any network-layer bytes wrapped in this builder's link layer.
  Frame wrap(ByteView l3, uint16_t etherType = 0x0800) const;

 private:
  uint32_t src_ = 0x0A000001;  // 10.0.0.1
  uint32_t dst_ = 0x0A000002;  // 10.0.0.2
  uint16_t srcPort_ = 5060;
  uint16_t dstPort_ = 5060;
  int linkType_ = packet::kLinkEthernet;
  std::vector<VLANTag> tags_;
  uint16_t id_ = 1;
  uint8_t ttl_ = 64;
};

// Decodes frame as a captured packet (captured length = frame size unless origLen is larger).
packet::Packet makePacket(const Frame& frame, int linkType = packet::kLinkEthernet,
                          int64_t timestampNs = 0, uint32_t origLen = 0);

}  // namespace tavrel::testsupport
