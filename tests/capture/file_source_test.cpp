#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "capture/capture.h"
#include "support/packet_builder.h"
#include "support/pcap_writer.h"

namespace tavrel::capture {
namespace {

using testsupport::FrameBuilder;
using testsupport::PcapWriter;

// Every packet to the end, each copied out of the source's buffer.
std::vector<packet::Packet> ReadAll(Source& src) {
  std::vector<packet::Packet> all;
  ForEachPacket(src, [&](const packet::Packet& p) { all.push_back(p.Clone()); });
  return all;
}

// One read of up to max packets: its result and how many packets it delivered.
std::pair<ReadResult, size_t> ReadCount(Source& src, size_t max) {
  size_t n = 0;
  FuncSink sink([&n](const packet::Packet&) { ++n; });
  const ReadResult r = src.Read(sink, max, std::chrono::milliseconds(0));
  return {r, n};
}

std::string PayloadText(const packet::Packet& p) {
  const auto b = p.UDPLayer() ? p.UDPLayer()->payload : p.TCPLayer()->payload;
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(FileSourceTest, DeliversDecodedPacketsWithNanosecondTimesThenCloses) {
  for (bool nano : {true, false}) {
    SCOPED_TRACE(nano ? "nanosecond file" : "microsecond file");
    PcapWriter w(packet::kLinkEthernet, nano);
    const FrameBuilder b = FrameBuilder().From("10.0.0.1", 5060).To("10.0.0.2", 5060);
    w.Add(1700000000123456789, b.UDP("first"));
    w.Add(1700000001000001000, b.TCP({}, "second"));
    const auto cut = b.UDP("third, cut short");
    w.Add(1700000002000000000, std::span(cut).first(cut.size() - 5), uint32_t(cut.size()));
    const std::string path = testsupport::TempPath("ok.pcap");
    w.WriteFile(path);

    auto src = NewFile(path);
    ASSERT_TRUE(src) << src.error().Text();
    EXPECT_EQ((*src)->LinkType(), packet::kLinkEthernet);
    const auto got = ReadAll(**src);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Meta().timestamp_ns, nano ? 1700000000123456789 : 1700000000123456000);
    EXPECT_EQ(got[1].Meta().timestamp_ns, 1700000001000001000);
    EXPECT_EQ(PayloadText(got[0]), "first");
    EXPECT_EQ(PayloadText(got[1]), "second");
    EXPECT_EQ(PayloadText(got[2]), "third, cut ");
    EXPECT_FALSE(got[0].Meta().truncated);
    EXPECT_TRUE(got[2].Meta().truncated);
    EXPECT_EQ(got[2].Meta().length, cut.size());
    EXPECT_EQ(got[2].Meta().capture_length, cut.size() - 5);
    EXPECT_EQ(ReadCount(**src, 10), std::make_pair(ReadResult::kEnd, size_t{0}));
    (*src)->Close();
    EXPECT_FALSE((*src)->Stats());
  }
}

TEST(FileSourceTest, FilterAndOtherLinkTypes) {
  PcapWriter w(packet::kLinkLinuxSLL2);
  const FrameBuilder sip = FrameBuilder().Link(packet::kLinkLinuxSLL2).To("10.0.0.9", 5060);
  const FrameBuilder other =
      FrameBuilder().Link(packet::kLinkLinuxSLL2).From("10.0.0.8", 4000).To("10.0.0.9", 53);
  for (int i = 0; i < 10; ++i) {
    w.Add(i, (i % 2 ? sip : other).UDP(std::to_string(i)));
  }
  const std::string path = testsupport::TempPath("sll2.pcap");
  w.WriteFile(path);

  auto src = NewFile(path, "udp port 5060");
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ((*src)->LinkType(), packet::kLinkLinuxSLL2);
  const auto got = ReadAll(**src);
  ASSERT_EQ(got.size(), 5u);
  for (const auto& p : got) {
    ASSERT_TRUE(p.UDPLayer());
    EXPECT_EQ(p.UDPLayer()->dst_port, 5060);
  }
}

// Timestamps of the packets of path that pass filter.
std::vector<int64_t> PassingTimes(const std::string& path, const std::string& filter) {
  auto src = NewFile(path, filter);
  EXPECT_TRUE(src) << src.error().Text();
  std::vector<int64_t> times;
  if (!src) return times;
  for (const auto& p : ReadAll(**src)) times.push_back(p.Meta().timestamp_ns);
  return times;
}

// An INVITE too large for one Ethernet frame, as a long SDP body makes it.
std::string LargeInvite() {
  const std::string body = "v=0\r\n" + std::string(2900, 'a') + "\r\n";
  return "INVITE sip:bob@example.com SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-frag\r\n"
         "From: <sip:alice@example.com>;tag=f1\r\n"
         "To: <sip:bob@example.com>\r\n"
         "Call-ID: frag-1@10.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Type: application/sdp\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A port test sees only the first fragment of a datagram; the effective filter lets the later
// fragments of UDP through too, whatever the configured filter, and nothing else besides.
TEST(FileSourceTest, EffectiveFilterPassesEveryFragmentOfALargeSIPMessage) {
  const std::string invite = LargeInvite();
  ASSERT_GT(invite.size(), 3000u);
  const FrameBuilder sip = FrameBuilder().From("10.0.0.1", 5060).To("10.0.0.2", 5060).IPID(7);
  const FrameBuilder dns = FrameBuilder().From("10.0.0.1", 4000).To("10.0.0.3", 53).IPID(8);
  const auto sip_frags = sip.UDPFragments(testsupport::BytesOf(invite), 1200);
  ASSERT_EQ(sip_frags.size(), 3u);
  const auto dns_frags = dns.UDPFragments(testsupport::BytesOf(std::string(2000, 'd')), 1200);
  ASSERT_EQ(dns_frags.size(), 2u);
  testsupport::IPv4Fields tcp_ip;
  tcp_ip.src = testsupport::IPv4Addr("10.0.0.1");
  tcp_ip.dst = testsupport::IPv4Addr("10.0.0.2");
  tcp_ip.protocol = 6;
  tcp_ip.id = 9;
  const auto tcp_frags = testsupport::FragmentIPv4(
      testsupport::IPv4Datagram(tcp_ip, testsupport::BytesOf(std::string(2000, 't'))), 1200);
  ASSERT_EQ(tcp_frags.size(), 2u);

  // The time stamp of each frame is its index.
  PcapWriter w;
  w.Add(0, sip_frags[0]);
  w.Add(1, dns_frags[0]);
  w.Add(2, sip_frags[1]);
  w.Add(3, testsupport::WrapLink(packet::kLinkEthernet, tcp_frags[0]));
  w.Add(4, testsupport::WrapLink(packet::kLinkEthernet, tcp_frags[1]));
  w.Add(5, dns.UDP("whole, not SIP"));
  w.Add(6, dns_frags[1]);
  w.Add(7, sip_frags[2]);
  const std::string path = testsupport::TempPath("fragments.pcap");
  w.WriteFile(path);

  // Only the first INVITE fragment, the one with the UDP header, passes the port test alone.
  EXPECT_EQ(PassingTimes(path, std::string(kDefaultBPFFilter)), (std::vector<int64_t>{0}));

  // Every INVITE fragment, and the later fragment of the other UDP datagram, which only the
  // reassembler can tell apart.
  const std::vector<int64_t> want = {0, 2, 6, 7};
  struct Case {
    std::string bpf_filter;
    Config::PortRange rtp_port_range;
  };
  const std::vector<Case> cases = {
      {"", {0, 0}},
      {"", {10000, 20000}},
      {"udp dst port 5060", {0, 0}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.bpf_filter = c.bpf_filter;
    cfg.rtp_port_range = c.rtp_port_range;
    const std::string filter = EffectiveBPFFilter(cfg);
    EXPECT_EQ(PassingTimes(path, filter), want) << filter;
  }

  // The passing fragments arrive as written.
  auto src = NewFile(path, EffectiveBPFFilter(Config{}));
  ASSERT_TRUE(src) << src.error().Text();
  const auto got = ReadAll(**src);
  const std::vector<testsupport::Frame> written = {sip_frags[0], sip_frags[1], dns_frags[1],
                                                   sip_frags[2]};
  ASSERT_EQ(got.size(), written.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const auto data = got[i].data();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), written[i].begin(), written[i].end())) << i;
  }
}

// Seconds are unsigned 32-bit numbers in a pcap file: the ones from 2038-01-19 on (2^31 s and
// later) come back as written, not as times before 1970.
TEST(FileSourceTest, TimesPast2038ReadBackAsWritten) {
  constexpr int64_t kSecond = 1000000000;
  const std::vector<int64_t> times = {
      int64_t{1700000000} * kSecond,        ((int64_t{1} << 31) - 1) * kSecond,
      (int64_t{1} << 31) * kSecond - 1,     (int64_t{1} << 31) * kSecond,
      ((int64_t{1} << 31) + 5) * kSecond,   ((int64_t{1} << 31) + 5) * kSecond + 250000000,
      int64_t{4000000000} * kSecond + 1000, ((int64_t{1} << 32) - 1) * kSecond + 999999000,
  };
  for (bool nano : {true, false}) {
    SCOPED_TRACE(nano ? "nanosecond file" : "microsecond file");
    PcapWriter w(packet::kLinkEthernet, nano);
    const auto frame = FrameBuilder().UDP("tick");
    for (const int64_t t : times) w.Add(t, frame);
    const std::string path = testsupport::TempPath("y2038.pcap");
    w.WriteFile(path);

    auto src = NewFile(path);
    ASSERT_TRUE(src) << src.error().Text();
    const auto got = ReadAll(**src);
    ASSERT_EQ(got.size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) {
      const int64_t want = nano ? times[i] : times[i] / 1000 * 1000;
      EXPECT_EQ(got[i].Meta().timestamp_ns, want) << i;
      if (i > 0) {
        EXPECT_GT(got[i].Meta().timestamp_ns, got[i - 1].Meta().timestamp_ns) << i;
      }
    }
  }
}

TEST(FileSourceTest, OpenErrors) {
  const auto missing = NewFile("/nonexistent/x.pcap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("open file \"/nonexistent/x.pcap\": ", 0), 0u);

  const std::string path = testsupport::TempPath("f.pcap");
  PcapWriter(packet::kLinkEthernet).WriteFile(path);
  const auto bad_filter = NewFile(path, "udp port");
  ASSERT_FALSE(bad_filter);
  EXPECT_EQ(bad_filter.error().Text().rfind("set BPF filter \"udp port\": ", 0), 0u);
}

// A file cut in the middle of a record ends the source after the whole records.
// Several read buffers' worth of frames, read in runs under the handle's lock: every frame
// arrives once and in order, the last short run included.
TEST(FileSourceTest, LargeFileArrivesWholeAndInOrder) {
  PcapWriter w;
  const FrameBuilder b;
  constexpr int kFrames = 3001;
  for (int i = 0; i < kFrames; ++i) w.Add(i, b.UDP(std::to_string(i) + std::string(100, '.')));
  const std::string path = testsupport::TempPath("large.pcap");
  w.WriteFile(path);
  auto src = NewFile(path);
  ASSERT_TRUE(src) << src.error().Text();
  const auto got = ReadAll(**src);
  ASSERT_EQ(got.size(), size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(got[i].Meta().timestamp_ns, i);
    ASSERT_EQ(PayloadText(got[i]), std::to_string(i) + std::string(100, '.'));
  }
}

TEST(FileSourceTest, TruncatedFileEndsCleanly) {
  PcapWriter w;
  const auto f = FrameBuilder().UDP("whole");
  w.Add(1, f);
  w.Add(2, f);
  auto bytes = w.Bytes();
  bytes.resize(bytes.size() - 3);
  const std::string path = testsupport::TempPath("cut.pcap");
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  auto src = NewFile(path);
  ASSERT_TRUE(src);
  EXPECT_EQ(ReadAll(**src).size(), 1u);
}

// A file is read in reads of the size asked for, on the caller's thread; Close, before or
// between reads, ends it.
TEST(FileSourceTest, ReadsInBatchesAndCloseEndsThem) {
  PcapWriter w;
  const auto f = FrameBuilder().UDP("p");
  for (int i = 0; i < 5000; ++i) w.Add(i, f);
  const std::string path = testsupport::TempPath("many.pcap");
  w.WriteFile(path);

  auto unread = NewFile(path);
  ASSERT_TRUE(unread);
  (*unread)->Close();
  EXPECT_EQ(ReadCount(**unread, 10), std::make_pair(ReadResult::kEnd, size_t{0}));

  auto src = NewFile(path);
  ASSERT_TRUE(src);
  EXPECT_EQ(ReadCount(**src, 3000), std::make_pair(ReadResult::kPackets, size_t{3000}));
  EXPECT_EQ(ReadCount(**src, 1), std::make_pair(ReadResult::kPackets, size_t{1}));
  (*src)->Close();
  EXPECT_EQ(ReadCount(**src, 10), std::make_pair(ReadResult::kEnd, size_t{0}));
  (*src)->Close();  // second close does nothing

  auto whole = NewFile(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(ReadCount(**whole, 4999), std::make_pair(ReadResult::kPackets, size_t{4999}));
  // The last packet comes with the end.
  EXPECT_EQ(ReadCount(**whole, 10), std::make_pair(ReadResult::kEnd, size_t{1}));
  EXPECT_EQ(ReadCount(**whole, 10), std::make_pair(ReadResult::kEnd, size_t{0}));
}

}  // namespace
}  // namespace tavrel::capture
