#include "capture/frame_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/packet_builder.h"

namespace tavrel::capture {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongWait = std::chrono::hours(1);  // only a Close or a frame ends it

const testsupport::Frame& SmallFrame() {
  static const auto frame = testsupport::FrameBuilder().UDP("x");
  return frame;
}

// A frame of n bytes whose content is derived from seed, to see it arrive intact.
std::vector<uint8_t> Pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(seed * 31 + i);
  return f;
}

// What a read delivered, copied out of the ring.
struct Got {
  std::vector<int64_t> times;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<packet::Metadata> meta;
  bool decoded_udp = true;
};

ReadResult ReadInto(FrameRing& r, Got& got, size_t max = FrameRing::kMaxFrames,
                    std::chrono::nanoseconds wait = kLongWait) {
  FuncSink sink([&](const packet::Packet& p) {
    got.times.push_back(p.Meta().timestamp_ns);
    got.frames.emplace_back(p.data().begin(), p.data().end());
    got.meta.push_back(p.Meta());
    got.decoded_udp = got.decoded_udp && p.UDPLayer().has_value();
  });
  return r.Read(sink, max, wait);
}

bool PushSmall(FrameRing& r, int64_t ts) {
  return r.Push(ts, static_cast<uint32_t>(SmallFrame().size()), SmallFrame());
}

TEST(FrameRingTest, ReadTakesEverythingInOrderDecodedInPlace) {
  FrameRing r(packet::kLinkEthernet, 3, 2048, 8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(PushSmall(r, i));
  Got got;
  ASSERT_EQ(ReadInto(r, got), ReadResult::kPackets);
  EXPECT_EQ(got.times, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(got.decoded_udp);
  EXPECT_EQ(got.frames[4], SmallFrame());
  EXPECT_EQ(got.meta[0].interface_index, 3);
  EXPECT_EQ(got.meta[0].capture_length, SmallFrame().size());
  EXPECT_FALSE(got.meta[0].truncated);
  // Nothing more: a short wait ends idle.
  EXPECT_EQ(ReadInto(r, got, FrameRing::kMaxFrames, 1ms), ReadResult::kIdle);
  EXPECT_EQ(got.times.size(), 5u);
}

TEST(FrameRingTest, ReadStopsAtMaxAndTheRestFollows) {
  FrameRing r(packet::kLinkEthernet, 0, 2048, 8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(PushSmall(r, i));
  Got got;
  ASSERT_EQ(ReadInto(r, got, 2), ReadResult::kPackets);
  EXPECT_EQ(got.times, (std::vector<int64_t>{0, 1}));
  ASSERT_EQ(ReadInto(r, got), ReadResult::kPackets);
  EXPECT_EQ(got.times, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

// Put alone is not seen; Publish hands over everything put so far at once.
TEST(FrameRingTest, PutFramesAreSeenAfterPublish) {
  FrameRing r(packet::kLinkEthernet, 0, 2048, 8);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.HasRoom());
    r.Put(i, static_cast<uint32_t>(SmallFrame().size()), SmallFrame());
  }
  Got got;
  EXPECT_EQ(ReadInto(r, got, FrameRing::kMaxFrames, 0ns), ReadResult::kIdle);
  r.Publish();
  ASSERT_EQ(ReadInto(r, got), ReadResult::kPackets);
  EXPECT_EQ(got.times.size(), 3u);
}

TEST(FrameRingTest, FramesLongerThanTheLimitAreCut) {
  FrameRing r(packet::kLinkEthernet, 0, 100, 8);
  const auto big = Pattern(300, 1);
  ASSERT_TRUE(r.Push(7, 1500, big));
  Got got;
  ASSERT_EQ(ReadInto(r, got), ReadResult::kPackets);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0], std::vector<uint8_t>(big.begin(), big.begin() + 100));
  EXPECT_EQ(got.meta[0].capture_length, 100u);
  EXPECT_EQ(got.meta[0].length, 1500u);
  EXPECT_TRUE(got.meta[0].truncated);
}

// Both bounds make the writer wait: the frame count, and the bytes (a ring rounded up to two
// frames of the largest size).
TEST(FrameRingTest, FullRingMakesTheWriterWait) {
  struct Case {
    const char* name;
    size_t max_frames;
    size_t frame_bytes;
    size_t ring_bytes;
    size_t fit;  // frames that fit before the writer waits
  } cases[] = {
      {"frame count", 3, 64, size_t{1} << 20, 3},
      {"bytes", 1000, 1000, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRing r(packet::kLinkEthernet, 0, static_cast<uint32_t>(c.frame_bytes), c.max_frames,
                c.ring_bytes);
    const auto frame = Pattern(c.frame_bytes, 0);
    size_t fit = 0;
    while (r.HasRoom()) {
      ASSERT_TRUE(r.Push(static_cast<int64_t>(fit), 0, frame));
      ++fit;
    }
    EXPECT_EQ(fit, c.fit);
    std::atomic<bool> pushed{false};
    std::jthread writer([&] {
      EXPECT_TRUE(r.Push(static_cast<int64_t>(fit), 0, frame));
      pushed = true;
    });
    // The writer cannot finish while the ring is full; taking one frame lets it in.
    Got got;
    ASSERT_EQ(ReadInto(r, got, 1), ReadResult::kPackets);
    EXPECT_EQ(got.times[0], 0);
    writer.join();
    EXPECT_TRUE(pushed);
    while (got.times.size() < fit + 1) ASSERT_EQ(ReadInto(r, got), ReadResult::kPackets);
    EXPECT_EQ(got.times.back(), static_cast<int64_t>(fit));
  }
}

TEST(FrameRingTest, CloseReleasesAWaitingWriterAndDrains) {
  FrameRing r(packet::kLinkEthernet, 0, 2048, 2);
  ASSERT_TRUE(PushSmall(r, 0));
  ASSERT_TRUE(PushSmall(r, 1));
  std::jthread writer([&] { EXPECT_FALSE(PushSmall(r, 2)); });
  r.Close();
  writer.join();
  EXPECT_TRUE(r.Closed());
  EXPECT_FALSE(PushSmall(r, 3));
  Got got;
  ASSERT_EQ(ReadInto(r, got), ReadResult::kPackets);
  EXPECT_EQ(got.times, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(ReadInto(r, got), ReadResult::kEnd);
  EXPECT_EQ(got.times.size(), 2u);
}

TEST(FrameRingTest, CloseWakesAWaitingReader) {
  FrameRing r(packet::kLinkEthernet, 0, 2048, 4);
  std::jthread reader([&] {
    Got got;
    EXPECT_EQ(ReadInto(r, got), ReadResult::kEnd);
  });
  r.Close();
}

// Many frames of changing sizes through a small ring, so records wrap around its end often,
// with both sides sleeping now and then: nothing lost, repeated or damaged, order kept.
TEST(FrameRingTest, ConcurrentHandOverKeepsEveryFrameIntact) {
  constexpr int64_t kCount = 200000;
  constexpr uint32_t kMax = 700;
  FrameRing r(packet::kLinkEthernet, 0, kMax, 16, 4096);
  std::jthread writer([&] {
    for (int64_t i = 0; i < kCount; ++i) {
      const auto n = static_cast<size_t>(i * 37 % kMax);
      ASSERT_TRUE(r.WaitForRoom());
      r.Put(i, static_cast<uint32_t>(n), Pattern(n, static_cast<uint64_t>(i)));
      if (i % 5 == 0) r.Publish();
    }
    r.Publish();
    r.Close();
  });
  int64_t want = 0;
  bool intact = true;
  FuncSink sink([&](const packet::Packet& p) {
    const auto n = static_cast<size_t>(want * 37 % kMax);
    const auto expect = Pattern(n, static_cast<uint64_t>(want));
    intact = intact && p.Meta().timestamp_ns == want &&
             std::equal(p.data().begin(), p.data().end(), expect.begin(), expect.end());
    ++want;
  });
  while (r.Read(sink, FrameRing::kMaxFrames, kLongWait) != ReadResult::kEnd) {
  }
  EXPECT_TRUE(intact);
  EXPECT_EQ(want, kCount);
}

}  // namespace
}  // namespace tavrel::capture
