#include <gtest/gtest.h>

#include "capture/capture.h"
#include "support/packet_builder.h"
#include "support/pcap_writer.h"

namespace tavrel::capture {
namespace {

using testsupport::FrameBuilder;
using testsupport::PcapWriter;

std::vector<packet::Packet> readAll(Source& src) {
  std::vector<packet::Packet> all, batch;
  while (src.Packets().nextBatch(batch)) {
    for (auto& p : batch) all.push_back(std::move(p));
  }
  return all;
}

std::string payloadText(const packet::Packet& p) {
  const auto b = p.udp() ? p.udp()->payload : p.tcp()->payload;
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(FileSourceTest, DeliversDecodedPacketsWithNanosecondTimesThenCloses) {
  for (bool nano : {true, false}) {
    SCOPED_TRACE(nano ? "nanosecond file" : "microsecond file");
    PcapWriter w(packet::kLinkEthernet, nano);
    const FrameBuilder b = FrameBuilder().from("10.0.0.1", 5060).to("10.0.0.2", 5060);
    w.add(1700000000123456789, b.udp("first"));
    w.add(1700000001000001000, b.tcp({}, "second"));
    const auto cut = b.udp("third, cut short");
    w.add(1700000002000000000, std::span(cut).first(cut.size() - 5), uint32_t(cut.size()));
    const std::string path = testsupport::tempPath("ok.pcap");
    w.writeFile(path);

    auto src = NewFile(path);
    ASSERT_TRUE(src) << src.error().text();
    EXPECT_EQ((*src)->linkType(), packet::kLinkEthernet);
    const auto got = readAll(**src);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].metadata().timestampNs, nano ? 1700000000123456789 : 1700000000123456000);
    EXPECT_EQ(got[1].metadata().timestampNs, 1700000001000001000);
    EXPECT_EQ(payloadText(got[0]), "first");
    EXPECT_EQ(payloadText(got[1]), "second");
    EXPECT_EQ(payloadText(got[2]), "third, cut ");
    EXPECT_FALSE(got[0].metadata().truncated);
    EXPECT_TRUE(got[2].metadata().truncated);
    EXPECT_EQ(got[2].metadata().length, cut.size());
    EXPECT_EQ(got[2].metadata().captureLength, cut.size() - 5);
    EXPECT_TRUE((*src)->Packets().closed());
    (*src)->Close();
    EXPECT_FALSE((*src)->Stats());
  }
}

TEST(FileSourceTest, FilterAndOtherLinkTypes) {
  PcapWriter w(packet::kLinkLinuxSLL2);
  const FrameBuilder sip = FrameBuilder().link(packet::kLinkLinuxSLL2).to("10.0.0.9", 5060);
  const FrameBuilder other =
      FrameBuilder().link(packet::kLinkLinuxSLL2).from("10.0.0.8", 4000).to("10.0.0.9", 53);
  for (int i = 0; i < 10; ++i) {
    w.add(i, (i % 2 ? sip : other).udp(std::to_string(i)));
  }
  const std::string path = testsupport::tempPath("sll2.pcap");
  w.writeFile(path);

  auto src = NewFile(path, "udp port 5060");
  ASSERT_TRUE(src) << src.error().text();
  EXPECT_EQ((*src)->linkType(), packet::kLinkLinuxSLL2);
  const auto got = readAll(**src);
  ASSERT_EQ(got.size(), 5u);
  for (const auto& p : got) {
    ASSERT_TRUE(p.udp());
    EXPECT_EQ(p.udp()->dstPort, 5060);
  }
}

TEST(FileSourceTest, OpenErrors) {
  const auto missing = NewFile("/nonexistent/x.pcap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("open file \"/nonexistent/x.pcap\": ", 0), 0u);

  const std::string path = testsupport::tempPath("f.pcap");
  PcapWriter(packet::kLinkEthernet).writeFile(path);
  const auto badFilter = NewFile(path, "udp port");
  ASSERT_FALSE(badFilter);
  EXPECT_EQ(badFilter.error().text().rfind("set BPF filter \"udp port\": ", 0), 0u);
}

// A file cut in the middle of a record ends the source after the whole records.
// Several read buffers' worth of frames, read in runs under the handle's lock: every frame
// arrives once and in order, the last short run included.
TEST(FileSourceTest, LargeFileArrivesWholeAndInOrder) {
  PcapWriter w;
  const FrameBuilder b;
  constexpr int kFrames = 3001;
  for (int i = 0; i < kFrames; ++i) w.add(i, b.udp(std::to_string(i) + std::string(100, '.')));
  const std::string path = testsupport::tempPath("large.pcap");
  w.writeFile(path);
  auto src = NewFile(path);
  ASSERT_TRUE(src) << src.error().text();
  const auto got = readAll(**src);
  ASSERT_EQ(got.size(), size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(got[i].metadata().timestampNs, i);
    ASSERT_EQ(payloadText(got[i]), std::to_string(i) + std::string(100, '.'));
  }
}

TEST(FileSourceTest, TruncatedFileEndsCleanly) {
  PcapWriter w;
  const auto f = FrameBuilder().udp("whole");
  w.add(1, f);
  w.add(2, f);
  auto bytes = w.bytes();
  bytes.resize(bytes.size() - 3);
  const std::string path = testsupport::tempPath("cut.pcap");
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  auto src = NewFile(path);
  ASSERT_TRUE(src);
  EXPECT_EQ(readAll(**src).size(), 1u);
}

TEST(FileSourceTest, CloseBeforeAndWhileReading) {
  PcapWriter w;
  const auto f = FrameBuilder().udp("p");
  for (int i = 0; i < 5000; ++i) w.add(i, f);
  const std::string path = testsupport::tempPath("many.pcap");
  w.writeFile(path);

  auto unread = NewFile(path);
  ASSERT_TRUE(unread);
  (*unread)->Close();
  EXPECT_FALSE((*unread)->Packets().next());  // closed without ever starting the reader

  auto src = NewFile(path);
  ASSERT_TRUE(src);
  ASSERT_TRUE((*src)->Packets().next());  // the reader now waits on a full queue
  (*src)->Close();
  size_t rest = 0;
  std::vector<packet::Packet> batch;
  while ((*src)->Packets().nextBatch(batch)) rest += batch.size();
  EXPECT_LE(rest, PacketQueue::kCapacity);
  (*src)->Close();  // second close does nothing
}

}  // namespace
}  // namespace tavrel::capture
