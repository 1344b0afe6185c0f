// Zero-copy decoding of captured frames into layer views.
//
// A Packet either owns its frame bytes or views bytes that its builder keeps alive for as long
// as the packet lives (the capture hands out packets viewing libpcap's buffer or its frame
// ring, valid during one call). Every layer is a view into the frame, decoded once when the
// packet is built. Packets are move-only, so the views of an owning packet never dangle.
// Decoding never reads outside the frame: a layer that does not fit is simply absent.
// Pure data; a Packet may be handed between threads but not shared unsynchronised.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrel::packet {

using Bytes = std::span<const uint8_t>;

// libpcap link-layer types the decoder understands.
inline constexpr int kLinkNull = 0;  // BSD loopback, host byte order family
inline constexpr int kLinkEthernet = 1;
inline constexpr int kLinkRaw = 101;  // raw IPv4/IPv6 (also 12 and 14 on some systems)
inline constexpr int kLinkRawAlt12 = 12;
inline constexpr int kLinkRawAlt14 = 14;
inline constexpr int kLinkLoop = 108;  // BSD loopback, network byte order family
inline constexpr int kLinkLinuxSLL = 113;
inline constexpr int kLinkLinuxSLL2 = 276;

struct IPv4 {
  Bytes header;      // IHL*4 bytes
  Bytes payload;     // up to the total length, clipped to what was captured
  uint32_t src = 0;  // host byte order
  uint32_t dst = 0;
  uint16_t id = 0;
  uint16_t fragment_offset = 0;  // in 8-byte units
  bool more_fragments = false;
  bool dont_fragment = false;
  uint8_t protocol = 0;
  uint8_t ttl = 0;

  bool IsFragment() const { return more_fragments || fragment_offset != 0; }
};

// An IPv6 datagram after its extension headers. Hop-by-hop, routing and destination options
// headers are walked (at most kMaxIPv6Extensions of them); the walk stops at the first other
// header, which names the upper layer. A fragment header (RFC 8200) stops the walk too unless
// it is atomic (offset 0, M clear, RFC 6946): payload is then the fragment's data and protocol
// the first header of the fragmentable part, as the defragmenter needs them.
struct IPv6 {
  Bytes header;   // the fixed header, the extension headers walked and a fragment header
  Bytes payload;  // the upper-layer bytes (or fragment data), clipped to what was captured
  std::array<uint8_t, 16> src{};
  std::array<uint8_t, 16> dst{};
  uint8_t protocol = 0;  // next header after the walk (or that of the fragment header)
  uint8_t hop_limit = 0;
  // From a non-atomic fragment header.
  bool fragment = false;
  uint32_t id = 0;
  uint16_t fragment_offset = 0;  // in 8-byte units
  bool more_fragments = false;

  bool IsFragment() const { return fragment; }
};

inline constexpr int kMaxIPv6Extensions = 8;
inline constexpr uint8_t kIPv6HopByHop = 0;
inline constexpr uint8_t kIPv6Routing = 43;
inline constexpr uint8_t kIPv6Fragment = 44;
inline constexpr uint8_t kIPv6DestOptions = 60;

struct UDP {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint16_t length = 0;  // the header's length field as written
  Bytes payload;
};

struct TCP {
  static constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  Bytes payload;

  bool Has(uint8_t f) const { return (flags & f) != 0; }
};

struct Metadata {
  int64_t timestamp_ns = 0;  // capture time, nanoseconds since the Unix epoch
  uint32_t capture_length = 0;
  uint32_t length = 0;  // original length on the wire
  int interface_index = 0;
  bool truncated = false;  // capture_length < length
};

class Packet {
 public:
  Packet() = default;
  // Takes the frame bytes and decodes them for link_type.
  Packet(std::vector<uint8_t> frame, int link_type, Metadata meta);
  // Views frame, which must outlive the packet, and decodes it for link_type.
  Packet(Bytes frame, int link_type, Metadata meta);
  Packet(Packet&&) noexcept = default;
  Packet& operator=(Packet&&) noexcept = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // An owning packet with a copy of this one's frame, for keeping it past a view's lifetime.
  Packet Clone() const;

  Bytes data() const { return data_; }
  const Metadata& Meta() const { return meta_; }
  int LinkType() const { return link_type_; }

  const std::optional<IPv4>& IPv4Layer() const { return ipv4_; }
  // A whole fixed header of version 6.
  bool IsIPv6() const { return ipv6_; }
  // The IPv6 layer when its extension headers fit in the frame.
  const std::optional<IPv6>& IPv6Layer() const { return ipv6_layer_; }
  // Present only for an unfragmented IPv4 datagram (fragment offset 0, MF clear) that
  // carries them; fragments are decoded after reassembly with DecodeUDP/DecodeTCP. IPv6
  // transport layers are decoded from IPv6Layer()'s payload by whoever handles IPv6.
  const std::optional<UDP>& UDPLayer() const { return udp_; }
  const std::optional<TCP>& TCPLayer() const { return tcp_; }

 private:
  void Decode();

  std::vector<uint8_t> frame_;  // empty for a packet that views its frame
  Bytes data_;                  // the frame: frame_, or the viewed bytes
  int link_type_ = kLinkEthernet;
  Metadata meta_;
  std::optional<IPv4> ipv4_;
  bool ipv6_ = false;
  std::optional<IPv6> ipv6_layer_;
  std::optional<UDP> udp_;
  std::optional<TCP> tcp_;
};

// True for the link types above.
bool SupportedLinkType(int link_type);

// Decoders over any byte view, for datagrams that do not come straight from a frame (the
// defragmenter's rebuilt datagrams).
// IPv4: version 4, header length at least 20 bytes and within the view, total length at least
// the header length (0, as written by segmentation offload on the sending host, means the
// rest); the payload runs to the total length, clipped to what is there.
std::optional<IPv4> DecodeIPv4(Bytes datagram);
// IPv6: version 6 and a whole 40-byte fixed header; the payload runs to the payload length
// (0, a jumbogram or segmentation offload, means the rest), clipped to what is there; every
// extension header walked must fit. See IPv6 for the walk.
std::optional<IPv6> DecodeIPv6(Bytes datagram);
// RFC 768: at least 8 bytes; the payload runs to the length field (0: all the rest), clipped
// to what is there; a length field of 1 to 7 is refused.
std::optional<UDP> DecodeUDP(Bytes segment);
// The data offset must be at least 5 words and fit in the segment.
std::optional<TCP> DecodeTCP(Bytes segment);

}  // namespace tavrel::packet
