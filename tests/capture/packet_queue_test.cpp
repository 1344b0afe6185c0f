#include "capture/packet_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/packet_builder.h"

namespace tavrel::capture {
namespace {

// A packet that carries n in its time stamp.
packet::Packet Numbered(int64_t n) {
  static const auto frame = testsupport::FrameBuilder().UDP("x");
  return testsupport::MakePacket(frame, packet::kLinkEthernet, n);
}

TEST(PacketQueueTest, BatchTakesEverythingInOrder) {
  PacketQueue q(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Push(Numbered(i)));
  EXPECT_EQ(q.size(), 5u);
  std::vector<packet::Packet> out;
  ASSERT_TRUE(q.NextBatch(out));
  ASSERT_EQ(out.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i].Meta().timestamp_ns, i);
    EXPECT_TRUE(out[i].UDPLayer());  // views survive the move through the ring
  }
  EXPECT_EQ(q.size(), 0u);
}

TEST(PacketQueueTest, FullQueueMakesTheWriterWait) {
  PacketQueue q(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(Numbered(i)));
  std::atomic<bool> pushed{false};
  std::jthread writer([&] {
    EXPECT_TRUE(q.Push(Numbered(3)));
    pushed = true;
  });
  // The writer cannot finish while the queue is full; taking one packet lets it in.
  EXPECT_EQ(q.Next()->Meta().timestamp_ns, 0);
  writer.join();
  EXPECT_TRUE(pushed);
  std::vector<packet::Packet> out;
  ASSERT_TRUE(q.NextBatch(out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.back().Meta().timestamp_ns, 3);
}

TEST(PacketQueueTest, CloseReleasesAWaitingWriterAndDrains) {
  PacketQueue q(2);
  ASSERT_TRUE(q.Push(Numbered(0)));
  ASSERT_TRUE(q.Push(Numbered(1)));
  std::jthread writer([&] { EXPECT_FALSE(q.Push(Numbered(2))); });
  q.Close();
  writer.join();
  EXPECT_FALSE(q.Push(Numbered(3)));
  std::vector<packet::Packet> out;
  ASSERT_TRUE(q.NextBatch(out));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_FALSE(q.NextBatch(out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(q.Next());
}

TEST(PacketQueueTest, CloseWakesAWaitingReader) {
  PacketQueue q(4);
  std::jthread reader([&] {
    std::vector<packet::Packet> out;
    EXPECT_FALSE(q.NextBatch(out));
  });
  q.Close();
}

TEST(PacketQueueTest, DeferredWakeUpsReachTheReaderByBatchOrFlush) {
  PacketQueue q(PacketQueue::kCapacity);
  std::vector<packet::Packet> got;
  // A full wake batch wakes the reader without a flush.
  std::jthread reader([&] { ASSERT_TRUE(q.NextBatch(got)); });
  for (size_t i = 0; i < PacketQueue::kWakeBatch; ++i) ASSERT_TRUE(q.Push(Numbered(1), true));
  reader.join();
  EXPECT_FALSE(got.empty());
  // A short run is handed over by flush.
  while (q.size() > 0) q.Next();
  std::jthread reader2([&] { ASSERT_TRUE(q.NextBatch(got)); });
  ASSERT_TRUE(q.Push(Numbered(2), true));
  q.Flush();
  reader2.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Meta().timestamp_ns, 2);
}

TEST(PacketQueueTest, NextBatchGivesTheOldFramesBack) {
  PacketQueue q(8);
  EXPECT_EQ(q.SpareBuffer().capacity(), 0u);  // nothing given back yet
  ASSERT_TRUE(q.Push(Numbered(0)));
  std::vector<uint8_t> jumbo(PacketQueue::kSpareMaxBytes + 1, 0);
  ASSERT_TRUE(q.Push(packet::Packet(std::move(jumbo), packet::kLinkEthernet, {})));
  std::vector<packet::Packet> batch;
  ASSERT_TRUE(q.NextBatch(batch));
  ASSERT_EQ(batch.size(), 2u);
  const uint8_t* first = batch[0].data().data();
  packet::Packet kept = std::move(batch[1]);  // moved out: nothing to give back

  ASSERT_TRUE(q.Push(Numbered(1)));
  ASSERT_TRUE(q.NextBatch(batch));
  EXPECT_EQ(batch[0].Meta().timestamp_ns, 1);
  std::vector<uint8_t> spare = q.SpareBuffer();
  EXPECT_EQ(spare.data(), first);  // the same memory, emptied
  EXPECT_TRUE(spare.empty());
  EXPECT_EQ(q.SpareBuffer().capacity(), 0u);
  EXPECT_EQ(kept.data().size(), PacketQueue::kSpareMaxBytes + 1);
}

// Many packets through a small ring with both sides sleeping now and then: nothing lost,
// nothing repeated, order kept.
TEST(PacketQueueTest, ConcurrentHandOverKeepsEveryPacketInOrder) {
  constexpr int64_t kCount = 200000;
  PacketQueue q(16);
  std::jthread writer([&] {
    for (int64_t i = 0; i < kCount; ++i) {
      // Mix immediate and deferred wake-ups, flushing now and then.
      ASSERT_TRUE(q.Push(Numbered(i), i % 7 != 0));
      if (i % 101 == 0) q.Flush();
    }
    q.Close();
  });
  int64_t want = 0;
  std::vector<packet::Packet> out;
  while (q.NextBatch(out)) {
    ASSERT_LE(out.size(), 16u);
    for (const auto& p : out) ASSERT_EQ(p.Meta().timestamp_ns, want++);
  }
  EXPECT_EQ(want, kCount);
}

}  // namespace
}  // namespace tavrel::capture
