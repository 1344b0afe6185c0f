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

#define OPEN_CAPTURE(var, name, bpf)                                           \
  const std::string var##Path = capturePath(name);                             \
  if (!std::filesystem::exists(var##Path)) GTEST_SKIP() << "no " << var##Path; \
  auto var##Or = NewFile(var##Path, bpf);                                      \
  ASSERT_TRUE(var##Or) << var##Or.error().text();                              \
  Source& var = **var##Or

std::vector<packet::Packet> readAll(Source& src) {
  std::vector<packet::Packet> all, batch;
  while (src.Packets().nextBatch(batch)) {
    for (auto& p : batch) all.push_back(std::move(p));
  }
  return all;
}

constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

TEST(CapturesTest, EthernetSIPAndRTP) {
  OPEN_CAPTURE(src, "rtp_rtcp_sip_ipv4_udp.pcap", "");
  EXPECT_EQ(src.linkType(), packet::kLinkEthernet);
  const auto all = readAll(src);
  EXPECT_EQ(all.size(), 4269u);
  int forward = 0, backward = 0;
  int64_t last = 0;
  for (const auto& p : all) {
    EXPECT_GE(p.metadata().timestampNs, last);
    last = p.metadata().timestampNs;
    if (!p.udp()) continue;
    const auto& ipv4 = *p.ipv4();
    if (ipv4.src == ip(200, 57, 7, 196) && p.udp()->srcPort == 40376 &&
        ipv4.dst == ip(200, 57, 7, 204) && p.udp()->dstPort == 8000) {
      ++forward;
    }
    if (ipv4.src == ip(200, 57, 7, 204) && p.udp()->srcPort == 8000 &&
        ipv4.dst == ip(200, 57, 7, 196) && p.udp()->dstPort == 40376) {
      ++backward;
    }
  }
  // RTP only: the RTCP of the same streams runs on the next ports.
  EXPECT_EQ(forward, 891);
  EXPECT_EQ(backward, 548);
}

bool sipPort(const packet::Packet& p) {
  auto is = [](uint16_t port) { return port == 5060 || port == 5061; };
  if (p.udp()) return is(p.udp()->srcPort) || is(p.udp()->dstPort);
  if (p.tcp()) return is(p.tcp()->srcPort) || is(p.tcp()->dstPort);
  return false;
}

// The default filter keeps exactly the SIP-port datagrams and segments.
TEST(CapturesTest, FilterKeepsTheSIPPorts) {
  OPEN_CAPTURE(all, "rtp_rtcp_sip_ipv4_udp.pcap", "");
  OPEN_CAPTURE(filtered, "rtp_rtcp_sip_ipv4_udp.pcap", std::string(kDefaultBPFFilter));
  size_t want = 0;
  for (const auto& p : readAll(all)) want += sipPort(p) ? 1 : 0;
  const auto got = readAll(filtered);
  EXPECT_GE(want, 14u);
  EXPECT_EQ(got.size(), want);
  for (const auto& p : got) EXPECT_TRUE(sipPort(p));
}

TEST(CapturesTest, IPv6IsRecognisedAndNothingMore) {
  OPEN_CAPTURE(src, "sip_ipv6_udp.pcap", "");
  const auto all = readAll(src);
  EXPECT_EQ(all.size(), 6u);
  for (const auto& p : all) {
    EXPECT_TRUE(p.isIPv6());
    EXPECT_FALSE(p.ipv4());
    EXPECT_FALSE(p.udp());
  }
}

TEST(CapturesTest, LinuxCookedTCP) {
  OPEN_CAPTURE(src, "sip_ipv4_tcp_retrans.pcap", "");
  EXPECT_EQ(src.linkType(), packet::kLinkLinuxSLL);
  const auto all = readAll(src);
  EXPECT_EQ(all.size(), 196u);
  int tcp = 0;
  for (const auto& p : all) {
    if (p.ipv4() && p.ipv4()->protocol == 6) {
      EXPECT_TRUE(p.tcp());
      ++tcp;
    }
  }
  EXPECT_GT(tcp, 100);
}

// Recorded on the tunnel interface itself: raw IP frames holding the inner SIP datagrams.
TEST(CapturesTest, RawIPFrames) {
  OPEN_CAPTURE(src, "ipip0.pcap", "");
  // libpcap reports the file's LINKTYPE_RAW (101) as this system's DLT_RAW (12).
  EXPECT_TRUE(src.linkType() == packet::kLinkRaw || src.linkType() == packet::kLinkRawAlt12);
  const auto all = readAll(src);
  EXPECT_EQ(all.size(), 8u);
  for (const auto& p : all) {
    ASSERT_TRUE(p.udp());
    EXPECT_TRUE(sipPort(p));
    EXPECT_EQ(p.ipv4()->payload.size(), p.udp()->length);
  }
}

}  // namespace
}  // namespace tavrel::capture
