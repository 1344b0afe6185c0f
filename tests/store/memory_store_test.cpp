#include "store/memory_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const base::TimePoint kT0 = base::fromUnixNanos(1'700'000'000'000'000'000);
constexpr nanoseconds kTTL = hours(2);

dialog::Dialog dlg(const std::string& id, base::TimePoint updated) {
  dialog::Dialog d;
  d.CallID = id;
  d.State = dialog::StateAnswered;
  d.UpdatedAt = updated;
  return d;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  base::ManualClock clock{kT0};
  std::unique_ptr<MemoryStore> s = NewMemory(clock);
};

TEST_F(MemoryStoreTest, ClaimIsFirstComeAndNeverRepeated) {
  EXPECT_TRUE(s->ClaimDialog("c1", "node-a", kTTL).value());
  EXPECT_FALSE(s->ClaimDialog("c1", "node-a", kTTL).value());
  EXPECT_FALSE(s->ClaimDialog("c1", "node-b", kTTL).value());
  EXPECT_TRUE(s->ClaimDialog("c2", "node-b", kTTL).value());
  ASSERT_TRUE(s->ExpireCall("c1"));
  EXPECT_TRUE(s->ClaimDialog("c1", "node-b", kTTL).value());
}

TEST_F(MemoryStoreTest, DialogsAreCopiedInAndOut) {
  EXPECT_FALSE(s->GetDialog("c1").value().has_value());
  dialog::Dialog d = dlg("c1", kT0);
  ASSERT_TRUE(s->SetDialog(d, kTTL));
  d.State = dialog::StateFailed;
  auto got = s->GetDialog("c1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, dialog::StateAnswered);
  got->ToTag = "changed";
  EXPECT_EQ(s->GetDialog("c1").value()->ToTag, "");
  ASSERT_TRUE(s->SetDialog(d, kTTL));
  EXPECT_EQ(s->GetDialog("c1").value()->State, dialog::StateFailed);
}

TEST_F(MemoryStoreTest, MissingRecordsAreNoErrors) {
  EXPECT_EQ(s->GetCallIDForMedia("1.2.3.4:5").value(), std::nullopt);
  EXPECT_TRUE(s->GetMediaAddrsForCall("none").value().empty());
  EXPECT_EQ(s->GetRTPMeta("none").value(), std::nullopt);
  EXPECT_TRUE(s->ExpireCall("none"));
  EXPECT_TRUE(s->EvictOlderThan(kT0).value().empty());
}

TEST_F(MemoryStoreTest, RemappingAnAddressMovesItToTheNewCall) {
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.1:4000", "A", kTTL));
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.1:4002", "A", kTTL));
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.1:4000", "A", kTTL));  // same call twice: one entry
  EXPECT_EQ(sorted(s->GetMediaAddrsForCall("A").value()),
            (std::vector<std::string>{"10.0.0.1:4000", "10.0.0.1:4002"}));
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.1:4000", "B", kTTL));
  EXPECT_EQ(s->GetMediaAddrsForCall("A").value(), std::vector<std::string>{"10.0.0.1:4002"});
  EXPECT_EQ(s->GetMediaAddrsForCall("B").value(), std::vector<std::string>{"10.0.0.1:4000"});
  ASSERT_TRUE(s->ExpireCall("A"));
  EXPECT_EQ(s->GetCallIDForMedia("10.0.0.1:4000").value(), "B");
  EXPECT_EQ(s->GetCallIDForMedia("10.0.0.1:4002").value(), std::nullopt);
}

TEST_F(MemoryStoreTest, RTPMetaIsReplacedWhole) {
  ASSERT_TRUE(s->SetRTPMeta("k", RTPMeta{"1.1.1.1", "2.2.2.2:3", 7}, kTTL));
  ASSERT_TRUE(s->SetRTPMeta("k", RTPMeta{"", "4.4.4.4:5", 0}, kTTL));
  EXPECT_EQ(s->GetRTPMeta("k").value(), (RTPMeta{"", "4.4.4.4:5", 0}));
}

TEST_F(MemoryStoreTest, ExpireCallRemovesEverythingOfTheCall) {
  ASSERT_TRUE(s->ClaimDialog("c1", "n", kTTL));
  ASSERT_TRUE(s->SetDialog(dlg("c1", kT0), kTTL));
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.1:4000", "c1", kTTL));
  ASSERT_TRUE(s->SetRTPMeta("c1", RTPMeta{"a", "b", 1}, kTTL));
  ASSERT_TRUE(s->ExpireCall("c1"));
  EXPECT_FALSE(s->GetDialog("c1").value());
  EXPECT_FALSE(s->GetRTPMeta("c1").value());
  EXPECT_FALSE(s->GetCallIDForMedia("10.0.0.1:4000").value());
  EXPECT_TRUE(s->GetMediaAddrsForCall("c1").value().empty());
  EXPECT_TRUE(s->ClaimDialog("c1", "n", kTTL).value());
}

TEST_F(MemoryStoreTest, EvictionAtTheCutOffBoundary) {
  const base::TimePoint cutoff = kT0 + hours(1);
  ASSERT_TRUE(s->SetDialog(dlg("at", cutoff), kTTL));
  auto early = dlg("early", cutoff - nanoseconds(1));
  early.State = dialog::StateRinging;
  ASSERT_TRUE(s->SetDialog(early, kTTL));
  ASSERT_TRUE(s->ClaimDialog("early", "n", kTTL));
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.1:4000", "early", kTTL));
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.1:4002", "early", kTTL));
  ASSERT_TRUE(s->SetRTPMeta("early", RTPMeta{"a", "b", 1}, kTTL));
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.2:4000", "at", kTTL));

  auto evicted = s->EvictOlderThan(cutoff).value();
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].CallID, "early");
  EXPECT_EQ(evicted[0].State, dialog::StateRinging);
  EXPECT_EQ(sorted(evicted[0].Addrs), (std::vector<std::string>{"10.0.0.1:4000", "10.0.0.1:4002"}));
  EXPECT_FALSE(s->GetDialog("early").value());
  EXPECT_FALSE(s->GetRTPMeta("early").value());
  EXPECT_FALSE(s->GetCallIDForMedia("10.0.0.1:4000").value());
  EXPECT_TRUE(s->ClaimDialog("early", "n", kTTL).value());  // the claim went too

  // The dialog at the cut-off stays with its (old) address mapping.
  EXPECT_TRUE(s->GetDialog("at").value());
  EXPECT_EQ(s->GetCallIDForMedia("10.0.0.2:4000").value(), "at");
  EXPECT_TRUE(s->EvictOlderThan(cutoff).value().empty());
}

// A call whose INVITE was never seen (so no dialog is ever stored) still leaves claims,
// address mappings and RTPMeta behind; they must age out by the time they were written.
TEST_F(MemoryStoreTest, OrphanRecordsAgeOutByWriteTime) {
  ASSERT_TRUE(s->ClaimDialog("orphan", "n", kTTL));
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.1:4000", "orphan", kTTL));
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.1:4002", "orphan", kTTL));
  ASSERT_TRUE(s->SetRTPMeta("orphan", RTPMeta{"a", "b", 1}, kTTL));
  ASSERT_TRUE(s->SetRTPMeta("other-key", RTPMeta{"a", "b", 1}, kTTL));
  clock.advance(hours(1));
  // Refreshed later: survives a cut-off between the two writes.
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.1:4002", "orphan", kTTL));
  // A live call's records are governed by its dialog, not by their write time.
  ASSERT_TRUE(s->SetMediaCallID("10.0.0.9:4000", "live", kTTL));
  clock.advance(hours(1));
  ASSERT_TRUE(s->SetDialog(dlg("live", clock.now()), kTTL));

  // Nothing is older than a cut-off at the first writes.
  EXPECT_TRUE(s->EvictOlderThan(kT0).value().empty());
  EXPECT_TRUE(s->GetRTPMeta("orphan").value());
  EXPECT_FALSE(s->ClaimDialog("orphan", "n", kTTL).value());

  EXPECT_TRUE(s->EvictOlderThan(kT0 + minutes(30)).value().empty());  // no entries
  EXPECT_TRUE(s->ClaimDialog("orphan", "m", kTTL).value());
  EXPECT_FALSE(s->GetRTPMeta("orphan").value());
  EXPECT_FALSE(s->GetRTPMeta("other-key").value());
  EXPECT_FALSE(s->GetCallIDForMedia("10.0.0.1:4000").value());
  EXPECT_EQ(s->GetCallIDForMedia("10.0.0.1:4002").value(), "orphan");
  EXPECT_EQ(s->GetMediaAddrsForCall("orphan").value(), std::vector<std::string>{"10.0.0.1:4002"});
  EXPECT_EQ(s->GetCallIDForMedia("10.0.0.9:4000").value(), "live");

  // Later everything of the orphan goes; its empty address list does not linger.
  EXPECT_TRUE(s->EvictOlderThan(kT0 + hours(2)).value().empty());
  EXPECT_TRUE(s->GetMediaAddrsForCall("orphan").value().empty());
  EXPECT_FALSE(s->GetCallIDForMedia("10.0.0.1:4002").value());
  EXPECT_EQ(s->GetCallIDForMedia("10.0.0.9:4000").value(), "live");
}

// --- the bus ---

std::vector<std::string> drain(PayloadChannel& q) {
  std::vector<std::string> out;
  while (auto p = q.tryReceive()) out.push_back(**p);
  return out;
}

TEST_F(MemoryStoreTest, SubscriberThatNeverReadsMissesOnlyItsOwnOverflow) {
  std::stop_source stop;
  auto slow = s->Subscribe(stop.get_token(), kChannelPortsNew).value();
  auto fast = s->Subscribe(stop.get_token(), kChannelPortsNew).value();
  auto other = s->Subscribe(stop.get_token(), kChannelCallState).value();
  std::vector<std::string> fastGot;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(s->Publish(std::stop_token{}, kChannelPortsNew, std::to_string(i)));
    for (auto& p : drain(*fast)) fastGot.push_back(p);
  }
  const auto slowGot = drain(*slow);
  ASSERT_EQ(slowGot.size(), kSubscriberQueueCapacity);
  EXPECT_EQ(slowGot.front(), "0");
  EXPECT_EQ(slowGot.back(), "63");
  ASSERT_EQ(fastGot.size(), 100u);
  EXPECT_EQ(fastGot[99], "99");
  EXPECT_EQ(other->size(), 0u);
}

TEST_F(MemoryStoreTest, PublishWithoutSubscribersDoesNothing) {
  EXPECT_TRUE(s->Publish(std::stop_token{}, kChannelCallEnded, "x"));
}

TEST_F(MemoryStoreTest, StopClosesTheQueueAndLaterPublishesDoNotReachIt) {
  std::stop_source stopA, stopB;
  auto a = s->Subscribe(stopA.get_token(), kChannelCallEnded).value();
  auto b = s->Subscribe(stopB.get_token(), kChannelCallEnded).value();
  ASSERT_TRUE(s->Publish(std::stop_token{}, kChannelCallEnded, "1"));
  stopA.request_stop();
  EXPECT_TRUE(a->closed());
  ASSERT_TRUE(s->Publish(std::stop_token{}, kChannelCallEnded, "2"));
  EXPECT_EQ(drain(*a), std::vector<std::string>{"1"});
  EXPECT_EQ(a->receive(), std::nullopt);  // end of stream
  EXPECT_EQ(drain(*b), (std::vector<std::string>{"1", "2"}));
}

TEST_F(MemoryStoreTest, SubscribeWithAFiredStopGivesAClosedQueue) {
  std::stop_source stop;
  stop.request_stop();
  auto q = s->Subscribe(stop.get_token(), kChannelCallState).value();
  EXPECT_TRUE(q->closed());
  ASSERT_TRUE(s->Publish(std::stop_token{}, kChannelCallState, "x"));
  EXPECT_EQ(q->size(), 0u);
  // Ended subscriptions are reaped by later ones without disturbing them.
  std::stop_source live;
  auto q2 = s->Subscribe(live.get_token(), kChannelCallState).value();
  ASSERT_TRUE(s->Publish(std::stop_token{}, kChannelCallState, "y"));
  EXPECT_EQ(drain(*q2), std::vector<std::string>{"y"});
}

TEST_F(MemoryStoreTest, ReaderSeesEveryPayloadInOrderWhilePublishersRace) {
  std::stop_source stop;
  auto q = s->Subscribe(stop.get_token(), kChannelPortsNew).value();
  std::vector<std::string> got;
  std::jthread reader([&] {
    while (auto p = q->receive()) got.push_back(**p);
  });
  // Publish only when there is room so nothing is dropped; the reader drains concurrently.
  for (int i = 0; i < 1000; ++i) {
    while (q->size() >= kSubscriberQueueCapacity) std::this_thread::yield();
    ASSERT_TRUE(s->Publish(std::stop_token{}, kChannelPortsNew, std::to_string(i)));
  }
  while (q->size() > 0) std::this_thread::yield();
  stop.request_stop();
  reader.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST_F(MemoryStoreTest, ConcurrentUseKeepsAddressListsConsistent) {
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i) {
        const std::string addr = "10.0.0." + std::to_string(i % 20) + ":4000";
        const std::string call = "call-" + std::to_string((i + w) % 7);
        ASSERT_TRUE(s->SetMediaCallID(addr, call, kTTL));
        ASSERT_TRUE(s->SetDialog(dlg(call, kT0 + seconds(i)), kTTL));
        if (i % 50 == 0) {
          ASSERT_TRUE(s->EvictOlderThan(kT0 + seconds(i / 2)));
        }
        ASSERT_TRUE(s->GetMediaAddrsForCall(call));
      }
    });
  }
  workers.clear();
  // Every mapped address is in exactly its call's list, once.
  for (int a = 0; a < 20; ++a) {
    const std::string addr = "10.0.0." + std::to_string(a) + ":4000";
    int seen = 0;
    for (int c = 0; c < 7; ++c) {
      const auto list = s->GetMediaAddrsForCall("call-" + std::to_string(c)).value();
      const auto n = std::count(list.begin(), list.end(), addr);
      ASSERT_LE(n, 1);
      if (n == 1) {
        EXPECT_EQ(s->GetCallIDForMedia(addr).value(), "call-" + std::to_string(c));
        ++seen;
      }
    }
    EXPECT_EQ(seen, s->GetCallIDForMedia(addr).value() ? 1 : 0) << addr;
  }
}

}  // namespace
}  // namespace tavrel::store
