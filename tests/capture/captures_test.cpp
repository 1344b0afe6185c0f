// The file source and the decoder over real captures recorded elsewhere (skipped when the
// shared captures folder is absent).
#include <gtest/gtest.h>
#include <filesystem>

#include "capture/capture.h"

namespace tavrel::capture {
namespace {

std::string capturePath(const std::string& name) {
  return std::string(TAVREL_SOURCE_DIR) + "/../shared/captures/" + name;
}

// var names the variables the macro declares, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define OPEN_CAPTURE(var, name, bpf)                                           \
  const std::string var##Path = capturePath(name);                             \
  if (!std::filesystem::exists(var##Path)) GTEST_SKIP() << "no " << var##Path; \
  auto var##Or = NewFile(var##Path, bpf);                                      \
  ASSERT_TRUE(var##Or) << var##Or.error().Text();                              \
  Source& var = **var##Or
// NOLINTEND(bugprone-macro-parentheses)

// Every packet to the end, each copied out of the source's buffer.
std::vector<packet::Packet> ReadAll(Source& src) {
  std::vector<packet::Packet> all;
  ForEachPacket(src, [&](const packet::Packet& p) { all.push_back(p.Clone()); });
  return all;
}

constexpr uint32_t IP(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

TEST(CapturesTest, EthernetSIPAndRTP) {
  OPEN_CAPTURE(src, "rtp_rtcp_sip_ipv4_udp.pcap", "");
  EXPECT_EQ(src.LinkType(), packet::kLinkEthernet);
  const auto all = ReadAll(src);
  EXPECT_EQ(all.size(), 4269u);
  int forward = 0, backward = 0;
  int64_t last = 0;
  for (const auto& p : all) {
    EXPECT_GE(p.Meta().timestamp_ns, last);
    last = p.Meta().timestamp_ns;
    if (!p.UDPLayer()) continue;
    const auto& ipv4 = *p.IPv4Layer();
    if (ipv4.src == IP(200, 57, 7, 196) && p.UDPLayer()->src_port == 40376 &&
        ipv4.dst == IP(200, 57, 7, 204) && p.UDPLayer()->dst_port == 8000) {
      ++forward;
    }
    if (ipv4.src == IP(200, 57, 7, 204) && p.UDPLayer()->src_port == 8000 &&
        ipv4.dst == IP(200, 57, 7, 196) && p.UDPLayer()->dst_port == 40376) {
      ++backward;
    }
  }
  // RTP only: the RTCP of the same streams runs on the next ports.
  EXPECT_EQ(forward, 891);
  EXPECT_EQ(backward, 548);
}

bool SIPPort(const packet::Packet& p) {
  auto is = [](uint16_t port) { return port == 5060 || port == 5061; };
  if (p.UDPLayer()) return is(p.UDPLayer()->src_port) || is(p.UDPLayer()->dst_port);
  if (p.TCPLayer()) return is(p.TCPLayer()->src_port) || is(p.TCPLayer()->dst_port);
  return false;
}

// The default filter keeps exactly the SIP-port datagrams and segments.
TEST(CapturesTest, FilterKeepsTheSIPPorts) {
  OPEN_CAPTURE(all, "rtp_rtcp_sip_ipv4_udp.pcap", "");
  OPEN_CAPTURE(filtered, "rtp_rtcp_sip_ipv4_udp.pcap", std::string(kDefaultBPFFilter));
  size_t want = 0;
  for (const auto& p : ReadAll(all)) want += SIPPort(p) ? 1 : 0;
  const auto got = ReadAll(filtered);
  EXPECT_GE(want, 14u);
  EXPECT_EQ(got.size(), want);
  for (const auto& p : got) EXPECT_TRUE(SIPPort(p));
}

TEST(CapturesTest, IPv6IsRecognisedAndNothingMore) {
  OPEN_CAPTURE(src, "sip_ipv6_udp.pcap", "");
  const auto all = ReadAll(src);
  EXPECT_EQ(all.size(), 6u);
  for (const auto& p : all) {
    EXPECT_TRUE(p.IsIPv6());
    EXPECT_FALSE(p.IPv4Layer());
    EXPECT_FALSE(p.UDPLayer());
  }
}

TEST(CapturesTest, LinuxCookedTCP) {
  OPEN_CAPTURE(src, "sip_ipv4_tcp_retrans.pcap", "");
  EXPECT_EQ(src.LinkType(), packet::kLinkLinuxSLL);
  const auto all = ReadAll(src);
  EXPECT_EQ(all.size(), 196u);
  int tcp = 0;
  for (const auto& p : all) {
    if (p.IPv4Layer() && p.IPv4Layer()->protocol == 6) {
      EXPECT_TRUE(p.TCPLayer());
      ++tcp;
    }
  }
  EXPECT_GT(tcp, 100);
}

// Recorded on the tunnel interface itself: raw IP frames holding the inner SIP datagrams.
TEST(CapturesTest, RawIPFrames) {
  OPEN_CAPTURE(src, "ipip0.pcap", "");
  // libpcap reports the file's LINKTYPE_RAW (101) as this system's DLT_RAW (12).
  EXPECT_TRUE(src.LinkType() == packet::kLinkRaw || src.LinkType() == packet::kLinkRawAlt12);
  const auto all = ReadAll(src);
  EXPECT_EQ(all.size(), 8u);
  for (const auto& p : all) {
    ASSERT_TRUE(p.UDPLayer());
    EXPECT_TRUE(SIPPort(p));
    EXPECT_EQ(p.IPv4Layer()->payload.size(), p.UDPLayer()->length);
  }
}

}  // namespace
}  // namespace tavrel::capture
