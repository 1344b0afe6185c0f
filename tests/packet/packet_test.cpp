/*
 * Builds link-layer frames in memory and checks which layers the decoder finds in them. Whole
 * frames go through MakePacket and are read back from the Packet, while the tests of length fields
 * hand bytes straight to DecodeIPv6, DecodeUDP or DecodeTCP. Damaged input is a good frame with
 * bytes overwritten or cut at fixed offsets, so those tests rely on the header layout: 14 bytes of
 * Ethernet, 20 of IPv4 without options, then the transport header. A layer that cannot be decoded
 * is absent, which is why layers are asserted before they are dereferenced.
 */
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "support/packet_builder.h"

namespace tavrel::packet {
namespace {

using testsupport::BytesOf;
using testsupport::Frame;
using testsupport::FrameBuilder;
using testsupport::MakePacket;

// Takes the length from the view, so a zero byte in a payload does not cut the comparison short.
std::string Text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct LinkCase {
  const char* name;
  int link_type;
  std::vector<testsupport::VLANTag> tags;
};

TEST(PacketTest, EveryLinkTypeDecodesDownToUDP) {
  const std::vector<LinkCase> cases = {
      {"ethernet", kLinkEthernet, {}},
      {"802.1Q", kLinkEthernet, {{0x8100, 42}}},
      {"802.1ad+802.1Q", kLinkEthernet, {{0x88a8, 7}, {0x8100, 42}}},
      {"linux cooked v1", kLinkLinuxSLL, {}},
      {"linux cooked v2", kLinkLinuxSLL2, {}},
      {"raw 101", kLinkRaw, {}},
      {"raw 12", kLinkRawAlt12, {}},
      {"raw 14", kLinkRawAlt14, {}},
      {"bsd null", kLinkNull, {}},
      {"bsd loop", kLinkLoop, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBuilder b;
    b.From("192.168.1.10", 5062).To("10.1.2.3", 5060).Link(c.link_type).IPID(77);
    // The table spells a tag as type, then number ({0x8100, 42}), but Vlan takes the number first.
    for (const auto& t : c.tags) b.Vlan(t.vid, t.tpid);
    const Packet p = MakePacket(b.UDP("OPTIONS sip:x SIP/2.0\r\n\r\n"), c.link_type, 123);
    ASSERT_TRUE(p.IPv4Layer());
    EXPECT_EQ(p.IPv4Layer()->src, 0xC0A8010Au);
    EXPECT_EQ(p.IPv4Layer()->dst, 0x0A010203u);
    EXPECT_EQ(p.IPv4Layer()->id, 77);
    EXPECT_EQ(p.IPv4Layer()->protocol, 17);
    ASSERT_TRUE(p.UDPLayer());
    EXPECT_EQ(p.UDPLayer()->src_port, 5062);
    EXPECT_EQ(p.UDPLayer()->dst_port, 5060);
    EXPECT_EQ(Text(p.UDPLayer()->payload), "OPTIONS sip:x SIP/2.0\r\n\r\n");
    EXPECT_FALSE(p.TCPLayer());
    EXPECT_FALSE(p.IsIPv6());
    EXPECT_EQ(p.Meta().timestamp_ns, 123);
    EXPECT_FALSE(p.Meta().truncated);
  }
}

// A viewing packet decodes the caller's bytes in place; its clone owns a copy, which stays
// whole after the viewed bytes are reused, and so does a moved owning packet.
TEST(PacketTest, ViewsDecodeInPlaceAndClonesOwnTheirBytes) {
  Frame frame = FrameBuilder().From("10.0.0.1", 5060).To("10.0.0.2", 5062).UDP("hello");
  Metadata meta;
  meta.timestamp_ns = 42;
  meta.capture_length = static_cast<uint32_t>(frame.size());
  // Three bytes more on the wire than captured is what makes the packet count as truncated.
  meta.length = meta.capture_length + 3;
  const Packet view(Bytes(frame), kLinkEthernet, meta);
  EXPECT_EQ(view.data().data(), frame.data());
  ASSERT_TRUE(view.UDPLayer());
  EXPECT_EQ(Text(view.UDPLayer()->payload), "hello");
  EXPECT_TRUE(view.Meta().truncated);

  Packet clone = view.Clone();
  EXPECT_NE(clone.data().data(), frame.data());
  // Zeroes the bytes without releasing them, so a clone that still pointed into frame would show a
  // wrong payload. The view must not be read after this, since it shares these bytes.
  std::fill(frame.begin(), frame.end(), 0);
  const Packet moved = std::move(clone);
  ASSERT_TRUE(moved.UDPLayer());
  EXPECT_EQ(Text(moved.UDPLayer()->payload), "hello");
  EXPECT_EQ(moved.UDPLayer()->dst_port, 5062);
  EXPECT_EQ(moved.Meta().timestamp_ns, 42);
  EXPECT_TRUE(moved.Meta().truncated);
}

// The frame is wrapped as LOOP but decoded as NULL; the two types differ on purpose, and making
// them equal would lose the byte-order case.
TEST(PacketTest, NullLinkFamilyInEitherByteOrder) {
  const Frame ip = FrameBuilder().UDPDatagram(BytesOf("x"));
  // LOOP writes the family big-endian: the same bytes a big-endian host writes for NULL.
  EXPECT_TRUE(MakePacket(testsupport::WrapLink(kLinkLoop, ip), kLinkNull).UDPLayer());
}

TEST(PacketTest, TCPSegmentWithOptionsAndFlags) {
  testsupport::TCPFields t;
  t.seq = 1000;
  t.ack = 2000;
  t.flags = TCP::kSYN | TCP::kACK;
  // These four bytes lengthen the header from 20 to 24 bytes, so the payload reads "hi" only if
  // the decoder goes by the data offset and not by a fixed header size.
  t.options = {2, 4, 5, 0xb4};  // MSS
  const Packet p =
      MakePacket(FrameBuilder().From("1.2.3.4", 40000).To("5.6.7.8", 5060).TCP(t, "hi"));
  ASSERT_TRUE(p.TCPLayer());
  EXPECT_EQ(p.TCPLayer()->src_port, 40000);
  EXPECT_EQ(p.TCPLayer()->dst_port, 5060);
  EXPECT_EQ(p.TCPLayer()->seq, 1000u);
  EXPECT_EQ(p.TCPLayer()->ack, 2000u);
  EXPECT_TRUE(p.TCPLayer()->Has(TCP::kSYN));
  EXPECT_FALSE(p.TCPLayer()->Has(TCP::kFIN));
  EXPECT_EQ(Text(p.TCPLayer()->payload), "hi");
  EXPECT_FALSE(p.UDPLayer());
}

TEST(PacketTest, IPv6IsRecognisedOnly) {
  // A 40-byte fixed header and 8 zero bytes in place of a UDP header. Byte 0 holds version 6 and
  // byte 6 names UDP as the next header, yet no UDP layer may appear on the packet.
  Frame v6(40 + 8, 0);
  v6[0] = 0x60;
  v6[6] = 17;
  const Packet p = MakePacket(testsupport::WrapLink(kLinkEthernet, v6, 0x86DD));
  EXPECT_TRUE(p.IsIPv6());
  EXPECT_FALSE(p.IPv4Layer());
  EXPECT_FALSE(p.UDPLayer());
  const Packet raw = MakePacket(testsupport::WrapLink(kLinkRaw, v6), kLinkRaw);
  EXPECT_TRUE(raw.IsIPv6());
  // Twenty bytes end inside the fixed header, so the EtherType alone must not be enough to call
  // the packet IPv6.
  const Packet short_header =
      MakePacket(testsupport::WrapLink(kLinkEthernet, Bytes(v6).first(20), 0x86DD));
  EXPECT_FALSE(short_header.IsIPv6());
}

// IPv6 frames with extension headers built by hand: fixed header, then the chain, then UDP.
struct IPv6Case {
  const char* name;
  // Each entry is a header's protocol number and its body; an empty body still makes a valid
  // header.
  std::vector<testsupport::IPv6Extension> extensions;
  bool want_layer;
};

TEST(PacketTest, IPv6ExtensionHeadersAreWalkedToTheUpperLayer) {
  const auto src = testsupport::IPv6Addr("2001:db8::1");
  const auto dst = testsupport::IPv6Addr("2001:db8::2");
  const Frame udp = testsupport::UDPSegment6(src, dst, 5062, 5060, BytesOf("OPTIONS"));
  // Two leading bytes and 20 of body make 22, padded to the next multiple of 8. The length field
  // leaves out the first 8 bytes: (2 + 1) * 8 = 24.
  const std::vector<uint8_t> wide(20, 1);  // a 24-byte header: length field 2
  // The last two rows pin the limit on the walk: eight extension headers still give a layer, nine
  // give none, though the packet is recognised as IPv6 either way.
  const std::vector<IPv6Case> cases = {
      {"none", {}, true},
      {"hop-by-hop", {{0, {}}}, true},
      {"hop-by-hop, routing, destination options", {{0, {}}, {43, wide}, {60, {}}}, true},
      {"eight headers", std::vector<testsupport::IPv6Extension>(8, {60, {}}), true},
      {"nine headers", std::vector<testsupport::IPv6Extension>(9, {60, {}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = testsupport::Fields6(src, dst, 17, c.extensions);
    const Frame l3 = testsupport::IPv6Datagram(f, udp);
    const Packet p = MakePacket(testsupport::WrapLink(kLinkEthernet, l3, 0x86DD));
    EXPECT_TRUE(p.IsIPv6());
    EXPECT_FALSE(p.IPv4Layer());
    EXPECT_FALSE(p.UDPLayer());  // transport layers of IPv6 are decoded by their user
    ASSERT_EQ(p.IPv6Layer().has_value(), c.want_layer);
    if (!c.want_layer) continue;
    const IPv6& ip = *p.IPv6Layer();
    EXPECT_EQ(ip.protocol, 17);
    EXPECT_EQ(ip.src, src);
    EXPECT_EQ(ip.dst, dst);
    EXPECT_FALSE(ip.IsFragment());
    // The header view spans the fixed 40 bytes and the whole extension chain, so it ends exactly
    // where the UDP segment begins.
    EXPECT_EQ(ip.header.size(), l3.size() - udp.size());
    const auto u = DecodeUDP(ip.payload);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->dst_port, 5060);
    EXPECT_EQ(Text(u->payload), "OPTIONS");
  }
}

TEST(PacketTest, IPv6FragmentHeaderStopsTheWalkUnlessAtomic) {
  const auto src = testsupport::IPv6Addr("fe80::1");
  const auto dst = testsupport::IPv6Addr("fe80::2");
  const std::string body(40, 'x');
  const Frame udp = testsupport::UDPSegment6(src, dst, 5060, 5060, BytesOf(body));
  const auto f = testsupport::Fields6(src, dst, 17, {{0, {}}});
  // The segment is 8 + 40 = 48 bytes, so a limit of 24 gives two equal fragments. The limit has to
  // be a multiple of 8, because offsets are carried in units of 8 bytes.
  const auto frags = testsupport::FragmentIPv6(f, udp, 0xA1B2C3D4, 24);
  ASSERT_EQ(frags.size(), 2u);
  for (size_t i = 0; i < frags.size(); ++i) {
    const Packet p = MakePacket(testsupport::WrapLink(kLinkRaw, frags[i]), kLinkRaw);
    ASSERT_TRUE(p.IPv6Layer());
    const IPv6& ip = *p.IPv6Layer();
    EXPECT_TRUE(ip.IsFragment());
    EXPECT_EQ(ip.id, 0xA1B2C3D4u);
    // Counted in 8-byte units: the second fragment starts at byte 24, which is 3.
    EXPECT_EQ(ip.fragment_offset, i * 3);
    EXPECT_EQ(ip.more_fragments, i == 0);
    EXPECT_EQ(ip.protocol, 17);  // the fragmentable part's first header
    EXPECT_EQ(ip.payload.size(), i == 0 ? 24u : udp.size() - 24);
  }
  // One fragment holding the whole datagram (offset 0, M clear) is no fragment at all.
  const auto atomic = testsupport::FragmentIPv6(f, udp, 7, 1000);
  ASSERT_EQ(atomic.size(), 1u);
  const Packet p = MakePacket(testsupport::WrapLink(kLinkRaw, atomic[0]), kLinkRaw);
  ASSERT_TRUE(p.IPv6Layer());
  EXPECT_FALSE(p.IPv6Layer()->IsFragment());
  EXPECT_EQ(p.IPv6Layer()->payload.size(), udp.size());
}

TEST(PacketTest, IPv6TruncatedOrForgedLengthsStayInsideTheFrame) {
  const auto a = testsupport::IPv6Addr("::1");
  const Frame udp = testsupport::UDPSegment6(a, a, 1, 2, BytesOf("data"));
  Frame l3 = testsupport::IPv6Datagram(testsupport::Fields6(a, a, 17, {{60, {}}}), udp);
  // An extension header claiming more bytes than the frame has: no layer.
  Frame long_ext = l3;
  // The only extension header starts at byte 40, right after the fixed header, so byte 41 is its
  // length field. A value of 200 claims (200 + 1) * 8 = 1608 bytes.
  long_ext[41] = 200;
  EXPECT_FALSE(DecodeIPv6(long_ext));
  // A payload length beyond the frame is clipped; 0 (jumbogram, offload) means the rest.
  for (const uint16_t len : {uint16_t{0xFFFF}, uint16_t{0}}) {
    Frame f = l3;
    // Bytes 4 and 5 hold the payload length, high byte first. It counts the extension header as
    // well as the UDP segment.
    f[4] = static_cast<uint8_t>(len >> 8);
    f[5] = static_cast<uint8_t>(len);
    const auto ip = DecodeIPv6(f);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->payload.size(), udp.size());
  }
  // A payload length shorter than the extension chain: the chain does not fit.
  Frame short_len = l3;
  // The true length is 8 + 12 = 20, so the high byte is already zero and the field now reads 4,
  // less than the 8 bytes of the extension header.
  short_len[5] = 4;
  EXPECT_FALSE(DecodeIPv6(short_len));
  // One byte short of the fixed header.
  EXPECT_FALSE(DecodeIPv6(Bytes(l3).first(39)));
}

TEST(PacketTest, FragmentsCarryNoTransportLayer) {
  const std::string payload(100, 'a');
  // The UDP header counts towards the split: 8 + 100 = 108 bytes become fragments of 48, 48 and
  // 12.
  const auto frags = FrameBuilder().IPID(9).UDPFragments(BytesOf(payload), 48);
  ASSERT_EQ(frags.size(), 3u);
  for (size_t i = 0; i < frags.size(); ++i) {
    const Packet p = MakePacket(frags[i]);
    ASSERT_TRUE(p.IPv4Layer());
    EXPECT_TRUE(p.IPv4Layer()->IsFragment());
    EXPECT_EQ(p.IPv4Layer()->id, 9);
    // In 8-byte units again: 48 / 8 = 6 for each step.
    EXPECT_EQ(p.IPv4Layer()->fragment_offset, i * 6);
    EXPECT_EQ(p.IPv4Layer()->more_fragments, i + 1 < frags.size());
    // Holds for the first fragment too, although it carries the complete UDP header: its datagram
    // is not whole.
    EXPECT_FALSE(p.UDPLayer());
  }
}

// Each frame lies or ends early somewhere; none may yield a layer it does not fully hold.
TEST(PacketTest, DamagedFramesDecodeToNoSuchLayer) {
  const Frame good = FrameBuilder().UDP("payload");
  // Works on a copy, so each row starts from the same undamaged frame and the rows stay
  // independent of their order.
  auto mutate = [&](auto f) {
    Frame c = good;
    f(c);
    return c;
  };
  struct Case {
    const char* name;
    Frame frame;
    int link_type;
    // True in the rows where only the UDP part is damaged: the IPv4 layer must survive a bad
    // transport header.
    bool want_ipv4;
  };
  const std::vector<Case> cases = {
      {"empty", {}, kLinkEthernet, false},
      {"ethernet header cut", Frame(good.begin(), good.begin() + 13), kLinkEthernet, false},
      {"ip header cut", Frame(good.begin(), good.begin() + 14 + 19), kLinkEthernet, false},
      {"unknown ether type", mutate([](Frame& f) {
         // Bytes 12 and 13 are the EtherType. The IPv4 datagram behind them stays intact and must
         // still not be decoded.
         f[12] = 0x88;
         f[13] = 0xcc;
       }),
       kLinkEthernet, false},
      {"unknown link type", good, 147, false},
      {"ip version 5", mutate([](Frame& f) { f[14] = 0x55; }), kLinkEthernet, false},
      {"ihl below 5", mutate([](Frame& f) { f[14] = 0x44; }), kLinkEthernet, false},
      {"ihl past the end", mutate([](Frame& f) {
         // A header length of 15 words is 60 bytes, while the resize leaves 40 after the Ethernet
         // header.
         f[14] = 0x4f;
         f.resize(14 + 40);
       }),
       kLinkEthernet, false},
      {"total below ihl", mutate([](Frame& f) {
         // The IPv4 total length, set to 19, is one less than the 20-byte header it has to
         // include.
         f[16] = 0;
         f[17] = 19;
       }),
       kLinkEthernet, false},
      {"udp length 7", mutate([](Frame& f) {
         // The UDP length sits 4 bytes into its header and includes those 8 header bytes, so 7 is
         // impossible.
         f[14 + 20 + 4] = 0;
         f[14 + 20 + 5] = 7;
       }),
       kLinkEthernet, true},
      {"udp header cut", Frame(good.begin(), good.begin() + 14 + 20 + 7), kLinkEthernet, true},
      {"vlan tag cut", testsupport::WrapLink(kLinkEthernet, {}, 0x8100), kLinkEthernet, false},
      {"sll cut", Frame(15, 0), kLinkLinuxSLL, false},
      {"sll2 cut", Frame(19, 0), kLinkLinuxSLL2, false},
      {"loop family unknown",
       [&] {
         // Swaps the 14-byte Ethernet header for the 4-byte LOOP family. That is big-endian, so
         // byte 3 is its low byte and 99 lands there as the family.
         Frame f = testsupport::WrapLink(kLinkLoop, Bytes(good).subspan(14));
         f[3] = 99;
         return f;
       }(),
       kLinkLoop, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Packet p = MakePacket(c.frame, c.link_type);
    EXPECT_EQ(p.IPv4Layer().has_value(), c.want_ipv4);
    EXPECT_FALSE(p.UDPLayer());
    EXPECT_FALSE(p.TCPLayer());
    EXPECT_FALSE(p.IsIPv6());
  }
}

TEST(PacketTest, NestedTagsBeyondTheLimitAreRefused) {
  const Frame ip = FrameBuilder().UDPDatagram(BytesOf("x"));
  // Nine tags are one too many; the same list cut to eight must decode fully, which fixes the
  // limit from both sides.
  std::vector<testsupport::VLANTag> tags(9, {0x8100, 1});
  EXPECT_FALSE(MakePacket(testsupport::WrapLink(kLinkEthernet, ip, 0x0800, tags)).IPv4Layer());
  tags.resize(8);
  EXPECT_TRUE(MakePacket(testsupport::WrapLink(kLinkEthernet, ip, 0x0800, tags)).UDPLayer());
}

TEST(PacketTest, IPv4TotalLengthBoundsThePayload) {
  const Frame dgram = FrameBuilder().UDPDatagram(BytesOf("0123456789"));  // 20 + 8 + 10
  // Ethernet padding after the datagram is not payload.
  Frame padded = testsupport::WrapLink(kLinkEthernet, dgram);
  padded.resize(padded.size() + 12, 0xEE);
  Packet p = MakePacket(padded);
  ASSERT_TRUE(p.UDPLayer());
  // The 38-byte datagram less its 20-byte header; counting the 12 bytes of padding would give 30.
  EXPECT_EQ(p.IPv4Layer()->payload.size(), 18u);
  EXPECT_EQ(Text(p.UDPLayer()->payload), "0123456789");

  // A total length beyond the capture is clipped to what was captured.
  Frame cut = testsupport::WrapLink(kLinkEthernet, dgram);
  cut.resize(cut.size() - 4);
  // The last argument is the length on the wire, 4 more than captured. Both the IPv4 and UDP
  // lengths now point past the end, and 10 - 4 = 6 payload bytes remain.
  p = MakePacket(cut, kLinkEthernet, 0, static_cast<uint32_t>(cut.size() + 4));
  EXPECT_TRUE(p.Meta().truncated);
  ASSERT_TRUE(p.UDPLayer());
  EXPECT_EQ(Text(p.UDPLayer()->payload), "012345");
}

TEST(PacketTest, UDPLengthRules) {
  // Builds a well-formed segment, then overwrites its length field, so the claimed length and the
  // bytes really present can disagree.
  auto seg = [](uint16_t len, size_t payload) {
    Frame s = testsupport::UDPSegment(1, 2, 10, 20, Frame(payload, 'p'));
    s[4] = static_cast<uint8_t>(len >> 8);
    s[5] = static_cast<uint8_t>(len);
    return s;
  };
  struct Case {
    uint16_t length;
    size_t available;
    bool ok;
    size_t payload;
  };
  // A length under the true size cuts the payload (12 - 8 = 4), one over it is clipped to the 10
  // bytes there are, and 0 means everything available. From 1 to 7 it cannot cover the header and
  // is refused.
  const std::vector<Case> cases = {
      {8, 0, true, 0},   {18, 10, true, 10}, {12, 10, true, 4}, {100, 10, true, 10},
      {0, 10, true, 10}, {1, 10, false, 0},  {7, 10, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const auto u = DecodeUDP(seg(c.length, c.available));
    ASSERT_EQ(u.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(u->payload.size(), c.payload);
      // The field is reported as sent, even when the payload was clipped: 100 stays 100.
      EXPECT_EQ(u->length, c.length);
    }
  }
  EXPECT_FALSE(DecodeUDP(Frame(7, 0)));
}

TEST(PacketTest, TCPDataOffsetRules) {
  // A 20-byte header and 4 bytes of payload, 24 in all; the offsets tried below are measured
  // against that size.
  Frame s = testsupport::TCPSegment(1, 2, {}, BytesOf("abcd"));
  ASSERT_TRUE(DecodeTCP(s));
  for (uint8_t off : {0, 4}) {
    // The data offset is the upper half of byte 12, in 4-byte words. Offsets 0 and 4 mean 0 and 16
    // bytes, less than the smallest header of 20.
    s[12] = static_cast<uint8_t>(off << 4);
    EXPECT_FALSE(DecodeTCP(s)) << int(off);
  }
  s[12] = 6 << 4;  // 24 bytes: fits, the payload shrinks
  ASSERT_TRUE(DecodeTCP(s));
  EXPECT_EQ(DecodeTCP(s)->payload.size(), 0u);
  s[12] = 7 << 4;  // 28 bytes: past the end
  EXPECT_FALSE(DecodeTCP(s));
  EXPECT_FALSE(DecodeTCP(Frame(19, 0)));
}

TEST(PacketTest, MovedPacketKeepsItsViews) {
  Packet a = MakePacket(FrameBuilder().UDP("keep me"));
  Packet b = std::move(a);
  ASSERT_TRUE(b.UDPLayer());
  EXPECT_EQ(Text(b.UDPLayer()->payload), "keep me");
  // Equal text would not show where the view points, so its start and end are also checked against
  // the bytes that b now owns.
  EXPECT_GE(b.UDPLayer()->payload.data(), b.data().data());
  EXPECT_LE(b.UDPLayer()->payload.data() + b.UDPLayer()->payload.size(),
            b.data().data() + b.data().size());
}

}  // namespace
}  // namespace tavrel::packet
