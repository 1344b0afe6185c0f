/*
 * Checks a bounded channel between threads: blocking and non-blocking sends, closing, batch
 * receives and waiting on several channels at once. The helper threads are std::jthread, whose
 * destructor joins, so a send that stays blocked hangs the test instead of failing it. Channels
 * are declared before the threads that capture them by reference, so they are destroyed after the
 * join.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrel::base {
namespace {

TEST(ChannelTest, FullChannelMakesSenderWaitUntilReceived) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(3)); });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 3);
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> ch(4);
  ch.Send(1);
  ch.Send(2);
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, CloseReleasesBlockedSender) {
  Channel<int> ch(1);
  ch.Send(1);
  // Either order passes: the one slot is taken, so the send is refused whether it is already
  // waiting at Close or starts after it.
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(2)); });
  ch.Close();
}

TEST(ChannelTest, BatchReceiveTakesAllQueued) {
  Channel<int> ch(8);
  for (int i = 0; i < 5; ++i) ch.Send(i);
  std::vector<int> got;
  ASSERT_TRUE(ch.ReceiveBatch(got, 3));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  ch.Close();
  // ReceiveBatch appends: the two values still queued at Close join the three in got, making five.
  // The next call finds the channel closed and empty.
  ASSERT_TRUE(ch.ReceiveBatch(got, 10));
  EXPECT_EQ(got.size(), 5u);
  EXPECT_FALSE(ch.ReceiveBatch(got, 10));
}

TEST(ChannelTest, SelectWakesOnAnyChannelAndOnStop) {
  Channel<int> a(2), b(2);
  std::stop_source stop;
  std::jthread t([&] { b.Send(7); });
  const int idx = SelectReady({&a, &b}, stop.get_token());
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(b.TryReceive(), 7);

  // b has been drained and a got nothing, so just the stop request can end this wait.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(SelectReady({&a, &b}, stop.get_token()), -1);
}

// A sender notifies a selecting receiver's waker while the receiver returns and drops it; the
// sanitizer run turns a notification of a dead waker into a failure.
TEST(ChannelTest, SelectingReceiverRacingASender) {
  Channel<int> a(64), b(64);
  std::stop_source stop;
  std::atomic<long> got{0};
  constexpr long kItems = 50000;
  std::jthread consumer([&] {
    const std::vector<ChannelBase*> cs{&a, &b};
    while (got < kItems) {
      const int i = SelectReady(cs, stop.get_token());
      if (i < 0) return;
      if (i == 0 ? a.TryReceive() : b.TryReceive()) ++got;
    }
  });
  while (got < kItems) (void)a.TrySend(1);
  stop.request_stop();
  consumer.join();
  EXPECT_GE(got.load(), kItems);
}

}  // namespace
}  // namespace tavrel::base
