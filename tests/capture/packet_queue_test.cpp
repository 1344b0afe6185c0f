#include "capture/packet_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/packet_builder.h"

namespace tavrel::capture {
namespace {

// A packet that carries n in its time stamp.
packet::Packet numbered(int64_t n) {
  static const auto frame = testsupport::FrameBuilder().udp("x");
  return testsupport::makePacket(frame, packet::kLinkEthernet, n);
}

TEST(PacketQueueTest, BatchTakesEverythingInOrder) {
  PacketQueue q(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.push(numbered(i)));
  EXPECT_EQ(q.size(), 5u);
  std::vector<packet::Packet> out;
  ASSERT_TRUE(q.nextBatch(out));
  ASSERT_EQ(out.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i].metadata().timestampNs, i);
    EXPECT_TRUE(out[i].udp());  // views survive the move through the ring
  }
  EXPECT_EQ(q.size(), 0u);
}

TEST(PacketQueueTest, FullQueueMakesTheWriterWait) {
  PacketQueue q(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.push(numbered(i)));
  std::atomic<bool> pushed{false};
  std::jthread writer([&] {
    EXPECT_TRUE(q.push(numbered(3)));
    pushed = true;
  });
  // The writer cannot finish while the queue is full; taking one packet lets it in.
  EXPECT_EQ(q.next()->metadata().timestampNs, 0);
  writer.join();
  EXPECT_TRUE(pushed);
  std::vector<packet::Packet> out;
  ASSERT_TRUE(q.nextBatch(out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.back().metadata().timestampNs, 3);
}

TEST(PacketQueueTest, CloseReleasesAWaitingWriterAndDrains) {
  PacketQueue q(2);
  ASSERT_TRUE(q.push(numbered(0)));
  ASSERT_TRUE(q.push(numbered(1)));
  std::jthread writer([&] { EXPECT_FALSE(q.push(numbered(2))); });
  q.close();
  writer.join();
  EXPECT_FALSE(q.push(numbered(3)));
  std::vector<packet::Packet> out;
  ASSERT_TRUE(q.nextBatch(out));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_FALSE(q.nextBatch(out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(q.next());
}

TEST(PacketQueueTest, CloseWakesAWaitingReader) {
  PacketQueue q(4);
  std::jthread reader([&] {
    std::vector<packet::Packet> out;
    EXPECT_FALSE(q.nextBatch(out));
  });
  q.close();
}

TEST(PacketQueueTest, DeferredWakeUpsReachTheReaderByBatchOrFlush) {
  PacketQueue q(PacketQueue::kCapacity);
  std::vector<packet::Packet> got;
  // A full wake batch wakes the reader without a flush.
  std::jthread reader([&] { ASSERT_TRUE(q.nextBatch(got)); });
  for (size_t i = 0; i < PacketQueue::kWakeBatch; ++i) ASSERT_TRUE(q.push(numbered(1), true));
  reader.join();
  EXPECT_FALSE(got.empty());
  // A short run is handed over by flush.
  while (q.size() > 0) q.next();
  std::jthread reader2([&] { ASSERT_TRUE(q.nextBatch(got)); });
  ASSERT_TRUE(q.push(numbered(2), true));
  q.flush();
  reader2.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].metadata().timestampNs, 2);
}

TEST(PacketQueueTest, NextBatchGivesTheOldFramesBack) {
  PacketQueue q(8);
  EXPECT_EQ(q.spareBuffer().capacity(), 0u);  // nothing given back yet
  ASSERT_TRUE(q.push(numbered(0)));
  std::vector<uint8_t> jumbo(PacketQueue::kSpareMaxBytes + 1, 0);
  ASSERT_TRUE(q.push(packet::Packet(std::move(jumbo), packet::kLinkEthernet, {})));
  std::vector<packet::Packet> batch;
  ASSERT_TRUE(q.nextBatch(batch));
  ASSERT_EQ(batch.size(), 2u);
  const uint8_t* first = batch[0].data().data();
  packet::Packet kept = std::move(batch[1]);  // moved out: nothing to give back

  ASSERT_TRUE(q.push(numbered(1)));
  ASSERT_TRUE(q.nextBatch(batch));
  EXPECT_EQ(batch[0].metadata().timestampNs, 1);
  std::vector<uint8_t> spare = q.spareBuffer();
  EXPECT_EQ(spare.data(), first);  // the same memory, emptied
  EXPECT_TRUE(spare.empty());
  EXPECT_EQ(q.spareBuffer().capacity(), 0u);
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
      ASSERT_TRUE(q.push(numbered(i), i % 7 != 0));
      if (i % 101 == 0) q.flush();
    }
    q.close();
  });
  int64_t want = 0;
  std::vector<packet::Packet> out;
  while (q.nextBatch(out)) {
    ASSERT_LE(out.size(), 16u);
    for (const auto& p : out) ASSERT_EQ(p.metadata().timestampNs, want++);
  }
  EXPECT_EQ(want, kCount);
}

}  // namespace
}  // namespace tavrel::capture
