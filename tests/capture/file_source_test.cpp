#include <gtest/gtest.h>

#include "capture/capture.h"
#include "support/packet_builder.h"
#include "support/pcap_writer.h"

namespace tavrel::capture {
namespace {

using testsupport::FrameBuilder;
using testsupport::PcapWriter;

std::vector<packet::Packet> ReadAll(Source& src) {
  std::vector<packet::Packet> all, batch;
  while (src.Packets().NextBatch(batch)) {
    for (auto& p : batch) all.push_back(std::move(p));
  }
  return all;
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
    EXPECT_TRUE((*src)->Packets().Closed());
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

TEST(FileSourceTest, CloseBeforeAndWhileReading) {
  PcapWriter w;
  const auto f = FrameBuilder().UDP("p");
  for (int i = 0; i < 5000; ++i) w.Add(i, f);
  const std::string path = testsupport::TempPath("many.pcap");
  w.WriteFile(path);

  auto unread = NewFile(path);
  ASSERT_TRUE(unread);
  (*unread)->Close();
  EXPECT_FALSE((*unread)->Packets().Next());  // closed without ever starting the reader

  auto src = NewFile(path);
  ASSERT_TRUE(src);
  ASSERT_TRUE((*src)->Packets().Next());  // the reader now waits on a full queue
  (*src)->Close();
  size_t rest = 0;
  std::vector<packet::Packet> batch;
  while ((*src)->Packets().NextBatch(batch)) rest += batch.size();
  EXPECT_LE(rest, PacketQueue::kCapacity);
  (*src)->Close();  // second close does nothing
}

}  // namespace
}  // namespace tavrel::capture
