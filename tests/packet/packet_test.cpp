#include "packet/packet.h"

#include <gtest/gtest.h>

#include <string>

#include "support/packet_builder.h"

namespace tavrel::packet {
namespace {

using testsupport::bytesOf;
using testsupport::Frame;
using testsupport::FrameBuilder;
using testsupport::makePacket;

std::string text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct LinkCase {
  const char* name;
  int linkType;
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
    b.from("192.168.1.10", 5062).to("10.1.2.3", 5060).link(c.linkType).ipID(77);
    for (const auto& t : c.tags) b.vlan(t.vid, t.tpid);
    const Packet p = makePacket(b.udp("OPTIONS sip:x SIP/2.0\r\n\r\n"), c.linkType, 123);
    ASSERT_TRUE(p.ipv4());
    EXPECT_EQ(p.ipv4()->src, 0xC0A8010Au);
    EXPECT_EQ(p.ipv4()->dst, 0x0A010203u);
    EXPECT_EQ(p.ipv4()->id, 77);
    EXPECT_EQ(p.ipv4()->protocol, 17);
    ASSERT_TRUE(p.udp());
    EXPECT_EQ(p.udp()->srcPort, 5062);
    EXPECT_EQ(p.udp()->dstPort, 5060);
    EXPECT_EQ(text(p.udp()->payload), "OPTIONS sip:x SIP/2.0\r\n\r\n");
    EXPECT_FALSE(p.tcp());
    EXPECT_FALSE(p.isIPv6());
    EXPECT_EQ(p.metadata().timestampNs, 123);
    EXPECT_FALSE(p.metadata().truncated);
  }
}

TEST(PacketTest, NullLinkFamilyInEitherByteOrder) {
  const Frame ip = FrameBuilder().udpDatagram(bytesOf("x"));
  // LOOP writes the family big-endian: the same bytes a big-endian host writes for NULL.
  EXPECT_TRUE(makePacket(testsupport::wrapLink(kLinkLoop, ip), kLinkNull).udp());
}

TEST(PacketTest, TCPSegmentWithOptionsAndFlags) {
  testsupport::TCPFields t;
  t.seq = 1000;
  t.ack = 2000;
  t.flags = TCP::kSYN | TCP::kACK;
  t.options = {2, 4, 5, 0xb4};  // MSS
  const Packet p =
      makePacket(FrameBuilder().from("1.2.3.4", 40000).to("5.6.7.8", 5060).tcp(t, "hi"));
  ASSERT_TRUE(p.tcp());
  EXPECT_EQ(p.tcp()->srcPort, 40000);
  EXPECT_EQ(p.tcp()->dstPort, 5060);
  EXPECT_EQ(p.tcp()->seq, 1000u);
  EXPECT_EQ(p.tcp()->ack, 2000u);
  EXPECT_TRUE(p.tcp()->has(TCP::kSYN));
  EXPECT_FALSE(p.tcp()->has(TCP::kFIN));
  EXPECT_EQ(text(p.tcp()->payload), "hi");
  EXPECT_FALSE(p.udp());
}

TEST(PacketTest, IPv6IsRecognisedOnly) {
  Frame v6(40 + 8, 0);
  v6[0] = 0x60;
  v6[6] = 17;
  const Packet p = makePacket(testsupport::wrapLink(kLinkEthernet, v6, 0x86DD));
  EXPECT_TRUE(p.isIPv6());
  EXPECT_FALSE(p.ipv4());
  EXPECT_FALSE(p.udp());
  const Packet raw = makePacket(testsupport::wrapLink(kLinkRaw, v6), kLinkRaw);
  EXPECT_TRUE(raw.isIPv6());
  const Packet shortHeader =
      makePacket(testsupport::wrapLink(kLinkEthernet, Bytes(v6).first(20), 0x86DD));
  EXPECT_FALSE(shortHeader.isIPv6());
}

TEST(PacketTest, FragmentsCarryNoTransportLayer) {
  const std::string payload(100, 'a');
  const auto frags = FrameBuilder().ipID(9).udpFragments(bytesOf(payload), 48);
  ASSERT_EQ(frags.size(), 3u);
  for (size_t i = 0; i < frags.size(); ++i) {
    const Packet p = makePacket(frags[i]);
    ASSERT_TRUE(p.ipv4());
    EXPECT_TRUE(p.ipv4()->isFragment());
    EXPECT_EQ(p.ipv4()->id, 9);
    EXPECT_EQ(p.ipv4()->fragmentOffset, i * 6);
    EXPECT_EQ(p.ipv4()->moreFragments, i + 1 < frags.size());
    EXPECT_FALSE(p.udp());
  }
}

// Each frame lies or ends early somewhere; none may yield a layer it does not fully hold.
TEST(PacketTest, DamagedFramesDecodeToNoSuchLayer) {
  const Frame good = FrameBuilder().udp("payload");
  auto mutate = [&](auto f) {
    Frame c = good;
    f(c);
    return c;
  };
  struct Case {
    const char* name;
    Frame frame;
    int linkType;
    bool wantIPv4;
  };
  const std::vector<Case> cases = {
      {"empty", {}, kLinkEthernet, false},
      {"ethernet header cut", Frame(good.begin(), good.begin() + 13), kLinkEthernet, false},
      {"ip header cut", Frame(good.begin(), good.begin() + 14 + 19), kLinkEthernet, false},
      {"unknown ether type", mutate([](Frame& f) {
         f[12] = 0x88;
         f[13] = 0xcc;
       }),
       kLinkEthernet, false},
      {"unknown link type", good, 147, false},
      {"ip version 5", mutate([](Frame& f) { f[14] = 0x55; }), kLinkEthernet, false},
      {"ihl below 5", mutate([](Frame& f) { f[14] = 0x44; }), kLinkEthernet, false},
      {"ihl past the end", mutate([](Frame& f) {
         f[14] = 0x4f;
         f.resize(14 + 40);
       }),
       kLinkEthernet, false},
      {"total below ihl", mutate([](Frame& f) {
         f[16] = 0;
         f[17] = 19;
       }),
       kLinkEthernet, false},
      {"udp length 7", mutate([](Frame& f) {
         f[14 + 20 + 4] = 0;
         f[14 + 20 + 5] = 7;
       }),
       kLinkEthernet, true},
      {"udp header cut", Frame(good.begin(), good.begin() + 14 + 20 + 7), kLinkEthernet, true},
      {"vlan tag cut", testsupport::wrapLink(kLinkEthernet, {}, 0x8100), kLinkEthernet, false},
      {"sll cut", Frame(15, 0), kLinkLinuxSLL, false},
      {"sll2 cut", Frame(19, 0), kLinkLinuxSLL2, false},
      {"loop family unknown",
       [&] {
         Frame f = testsupport::wrapLink(kLinkLoop, Bytes(good).subspan(14));
         f[3] = 99;
         return f;
       }(),
       kLinkLoop, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Packet p = makePacket(c.frame, c.linkType);
    EXPECT_EQ(p.ipv4().has_value(), c.wantIPv4);
    EXPECT_FALSE(p.udp());
    EXPECT_FALSE(p.tcp());
    EXPECT_FALSE(p.isIPv6());
  }
}

TEST(PacketTest, NestedTagsBeyondTheLimitAreRefused) {
  const Frame ip = FrameBuilder().udpDatagram(bytesOf("x"));
  std::vector<testsupport::VLANTag> tags(9, {0x8100, 1});
  EXPECT_FALSE(makePacket(testsupport::wrapLink(kLinkEthernet, ip, 0x0800, tags)).ipv4());
  tags.resize(8);
  EXPECT_TRUE(makePacket(testsupport::wrapLink(kLinkEthernet, ip, 0x0800, tags)).udp());
}

TEST(PacketTest, IPv4TotalLengthBoundsThePayload) {
  const Frame dgram = FrameBuilder().udpDatagram(bytesOf("0123456789"));  // 20 + 8 + 10
  // Ethernet padding after the datagram is not payload.
  Frame padded = testsupport::wrapLink(kLinkEthernet, dgram);
  padded.resize(padded.size() + 12, 0xEE);
  Packet p = makePacket(padded);
  ASSERT_TRUE(p.udp());
  EXPECT_EQ(p.ipv4()->payload.size(), 18u);
  EXPECT_EQ(text(p.udp()->payload), "0123456789");

  // A total length beyond the capture is clipped to what was captured.
  Frame cut = testsupport::wrapLink(kLinkEthernet, dgram);
  cut.resize(cut.size() - 4);
  p = makePacket(cut, kLinkEthernet, 0, static_cast<uint32_t>(cut.size() + 4));
  EXPECT_TRUE(p.metadata().truncated);
  ASSERT_TRUE(p.udp());
  EXPECT_EQ(text(p.udp()->payload), "012345");
}

TEST(PacketTest, UDPLengthRules) {
  auto seg = [](uint16_t len, size_t payload) {
    Frame s = testsupport::udpSegment(1, 2, 10, 20, Frame(payload, 'p'));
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
  const std::vector<Case> cases = {
      {8, 0, true, 0},   {18, 10, true, 10}, {12, 10, true, 4}, {100, 10, true, 10},
      {0, 10, true, 10}, {1, 10, false, 0},  {7, 10, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const auto u = decodeUDP(seg(c.length, c.available));
    ASSERT_EQ(u.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(u->payload.size(), c.payload);
      EXPECT_EQ(u->length, c.length);
    }
  }
  EXPECT_FALSE(decodeUDP(Frame(7, 0)));
}

TEST(PacketTest, TCPDataOffsetRules) {
  Frame s = testsupport::tcpSegment(1, 2, {}, bytesOf("abcd"));
  ASSERT_TRUE(decodeTCP(s));
  for (uint8_t off : {0, 4}) {
    s[12] = static_cast<uint8_t>(off << 4);
    EXPECT_FALSE(decodeTCP(s)) << int(off);
  }
  s[12] = 6 << 4;  // 24 bytes: fits, the payload shrinks
  ASSERT_TRUE(decodeTCP(s));
  EXPECT_EQ(decodeTCP(s)->payload.size(), 0u);
  s[12] = 7 << 4;  // 28 bytes: past the end
  EXPECT_FALSE(decodeTCP(s));
  EXPECT_FALSE(decodeTCP(Frame(19, 0)));
}

TEST(PacketTest, MovedPacketKeepsItsViews) {
  Packet a = makePacket(FrameBuilder().udp("keep me"));
  Packet b = std::move(a);
  ASSERT_TRUE(b.udp());
  EXPECT_EQ(text(b.udp()->payload), "keep me");
  EXPECT_GE(b.udp()->payload.data(), b.data().data());
  EXPECT_LE(b.udp()->payload.data() + b.udp()->payload.size(), b.data().data() + b.data().size());
}

}  // namespace
}  // namespace tavrel::packet
