/*
 * Exercises the in-memory store through its public calls: claims, dialogs, media address mappings,
 * RTP metadata, eviction and the publish/subscribe bus. The fixture gives each test a new store on
 * a manual clock, so time moves only when a test advances it. Eviction judges a call with a dialog
 * by the dialog's updated_at, and records without one by the clock time of their write. The bus
 * tests end subscriptions through stop tokens, and the last test checks from several threads that
 * the address map and the per-call lists agree.
 */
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

// A fixed start time keeps every cut-off and timestamp below exact to the nanosecond.
const base::TimePoint kT0 = base::FromUnixNanos(1'700'000'000'000'000'000);
// Passed to every write, but the tests remove records through ExpireCall or EvictOlderThan and do
// not wait for it to run out.
constexpr nanoseconds kTTL = hours(2);

// The updated argument decides when EvictOlderThan takes the dialog. Fields not set here keep
// their defaults, and the copy test relies on to_tag being empty.
dialog::Dialog Dlg(const std::string& id, base::TimePoint updated) {
  dialog::Dialog d;
  d.call_id = id;
  d.state = dialog::kStateAnswered;
  d.updated_at = updated;
  return d;
}

// Takes a copy, so the caller's list keeps its order. Used where the order of a call's addresses
// is not part of what is being checked.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  // Must stay above s_: members are initialised in declaration order and s_ is built from clock_.
  // Destruction runs in reverse, so the store goes first.
  base::ManualClock clock_{kT0};
  std::unique_ptr<MemoryStore> s_ = NewMemory(clock_);
};

// True means the asking node owns the call after the request, whether it claimed it now or
// earlier. ExpireCall drops the claim along with the call, which is why node-b succeeds at the
// end.
TEST_F(MemoryStoreTest, ClaimIsFirstComeAndIdempotent) {
  EXPECT_TRUE(s_->ClaimDialog("c1", "node-a", kTTL).value());
  EXPECT_TRUE(s_->ClaimDialog("c1", "node-a", kTTL).value());  // asking again: still the owner
  EXPECT_FALSE(s_->ClaimDialog("c1", "node-b", kTTL).value());
  EXPECT_TRUE(s_->ClaimDialog("c2", "node-b", kTTL).value());
  ASSERT_TRUE(s_->ExpireCall("c1"));
  EXPECT_TRUE(s_->ClaimDialog("c1", "node-b", kTTL).value());
}

TEST_F(MemoryStoreTest, DialogsAreCopiedInAndOut) {
  EXPECT_FALSE(s_->GetDialog("c1").value().has_value());
  dialog::Dialog d = Dlg("c1", kT0);
  ASSERT_TRUE(s_->SetDialog(d, kTTL));
  // Changes the caller's object after the write; the stored copy must still say answered. The same
  // is then tried on the object returned by GetDialog.
  d.state = dialog::kStateFailed;
  auto got = s_->GetDialog("c1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, dialog::kStateAnswered);
  got->to_tag = "changed";
  EXPECT_EQ(s_->GetDialog("c1").value()->to_tag, "");
  ASSERT_TRUE(s_->SetDialog(d, kTTL));
  EXPECT_EQ(s_->GetDialog("c1").value()->state, dialog::kStateFailed);
}

// Every field comes back as stored, through claims and replacements of the call's record
// whose texts change length (the entry's key views the record's Call-ID).
TEST_F(MemoryStoreTest, PackedDialogKeepsEveryFieldThroughReplacements) {
  const std::string id(200, 'x');  // longer than any small-string buffer
  ASSERT_TRUE(*s_->ClaimDialog(id, "node-a", kTTL));
  EXPECT_FALSE(s_->GetDialog(id).value().has_value()) << "a claim alone stores no dialog";
  dialog::Dialog d;
  d.call_id = id;
  d.from_tag = "ft";
  d.state = dialog::kStateCalling;
  d.from_host = "pbx1.example.com";
  d.to_host = "192.0.2.7";
  d.invite_at = kT0 + nanoseconds(1);
  d.updated_at = kT0 + nanoseconds(1);
  // The largest 32-bit unsigned value, which would come back altered if it were packed into a
  // signed or narrower field.
  d.invite_cseq = 4294967295u;
  ASSERT_TRUE(s_->SetDialog(d, kTTL));
  EXPECT_EQ(s_->GetDialog(id).value(), d);
  // The tag goes from 32 characters to none and then to one, so the replaced record both shrinks
  // and grows.
  for (const std::string tag : {"a-much-longer-to-tag-than-before", "", "t"}) {
    d.to_tag = tag;
    d.state = dialog::kStateRinging;
    d.ringing_at = kT0 + seconds(1);
    d.answer_at = kT0 + seconds(2);
    d.bye_at = kT0 - seconds(3);  // before the epoch of the test clock, still kept exactly
    // Just below the default TimePoint, so a negative value must not be mistaken for an unset one.
    d.end_at = base::TimePoint{} - nanoseconds(5);
    d.cancel_at = kT0 + seconds(4);
    d.updated_at = kT0 + seconds(5);
    ASSERT_TRUE(s_->SetDialog(d, kTTL));
    EXPECT_EQ(s_->GetDialog(id).value(), d) << tag;
  }
  // The claim survived the replacements, and the record is found by its Call-ID only.
  EXPECT_FALSE(s_->ClaimDialog(id, "node-b", kTTL).value());
  // One character shorter than the stored Call-ID: a matching prefix must not count as a match.
  EXPECT_FALSE(s_->GetDialog(std::string(199, 'x')).value().has_value());
  EXPECT_FALSE(s_->GetDialog("").value().has_value());
  d.call_id.clear();  // the empty Call-ID is a key like any other
  ASSERT_TRUE(s_->SetDialog(d, kTTL));
  EXPECT_EQ(s_->GetDialog("").value(), d);
  // Both dialogs carry an updated_at of kT0 plus five seconds, so a cut-off one hour after kT0
  // takes the long Call-ID and the empty one.
  auto evicted = s_->EvictOlderThan(kT0 + hours(1));
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->size(), 2u);
  EXPECT_FALSE(s_->GetDialog(id).value().has_value());
  EXPECT_TRUE(s_->ClaimDialog(id, "node-b", kTTL).value());
}

// Results have two levels: the outer one reports success or failure of the call, the inner
// optional or list says whether anything was found. Absence shows only in the inner one.
TEST_F(MemoryStoreTest, MissingRecordsAreNoErrors) {
  EXPECT_EQ(s_->GetCallIDForMedia("1.2.3.4:5").value(), std::nullopt);
  EXPECT_TRUE(s_->GetMediaAddrsForCall("none").value().empty());
  EXPECT_EQ(s_->GetRTPMeta("none").value(), std::nullopt);
  EXPECT_TRUE(s_->ExpireCall("none"));
  EXPECT_TRUE(s_->EvictOlderThan(kT0).value().empty());
}

TEST_F(MemoryStoreTest, RemappingAnAddressMovesItToTheNewCall) {
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.1:4000", "A", kTTL));
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.1:4002", "A", kTTL));
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.1:4000", "A", kTTL));  // same call twice: one entry
  EXPECT_EQ(Sorted(s_->GetMediaAddrsForCall("A").value()),
            (std::vector<std::string>{"10.0.0.1:4000", "10.0.0.1:4002"}));
  // Moving the address has to take it out of A's list too. If it stayed there, expiring A below
  // could also delete the mapping that now belongs to B.
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.1:4000", "B", kTTL));
  EXPECT_EQ(s_->GetMediaAddrsForCall("A").value(), std::vector<std::string>{"10.0.0.1:4002"});
  EXPECT_EQ(s_->GetMediaAddrsForCall("B").value(), std::vector<std::string>{"10.0.0.1:4000"});
  ASSERT_TRUE(s_->ExpireCall("A"));
  EXPECT_EQ(s_->GetCallIDForMedia("10.0.0.1:4000").value(), "B");
  EXPECT_EQ(s_->GetCallIDForMedia("10.0.0.1:4002").value(), std::nullopt);
}

// Canonical IPv4 text is kept in binary form and every other text as it is: each spelling must
// stay its own address and come back exactly as written.
TEST_F(MemoryStoreTest, EveryAddressSpellingIsItsOwnKeyAndComesBackAsWritten) {
  // Several rows would read as the same address under lenient number parsing, such as 4000, 04000
  // and +4000. Others sit at the limits: 255 and 65535 are the largest values that fit, 256 and
  // 65536 are one too many.
  const std::vector<std::string> texts = {
      "10.0.0.1:4000",
      "010.0.0.1:4000",
      "10.0.0.1:04000",
      "10.0.0.1:4000 ",
      " 10.0.0.1:4000",
      "10.0.0.1:+4000",
      "10.0.0.256:4000",
      "10.0.0.1:65536",
      "10.0.0.1",
      "10.0.0.1:",
      "10.0.0:4000",
      "0.0.0.0:0",
      "255.255.255.255:65535",
      "[2001:db8::1]:5004",
      "[2001:DB8::1]:5004",
      "",
  };
  // All writes come before the first read. If two spellings shared a key, the later call would
  // replace the earlier one and the read loop would report it.
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(s_->SetMediaCallID(texts[i], "call-" + std::to_string(i), kTTL));
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string call = "call-" + std::to_string(i);
    EXPECT_EQ(s_->GetCallIDForMedia(texts[i]).value(), call) << "'" << texts[i] << "'";
    EXPECT_EQ(s_->GetMediaAddrsForCall(call).value(), std::vector<std::string>{texts[i]})
        << "'" << texts[i] << "'";
  }
  // The mappings were written at kT0, so a cut-off one nanosecond later makes them all old enough
  // to go.
  auto evicted = s_->EvictOlderThan(kT0 + nanoseconds(1)).value();
  EXPECT_TRUE(evicted.empty());  // orphans age out without an entry
  for (const auto& t : texts) EXPECT_FALSE(s_->GetCallIDForMedia(t).value()) << "'" << t << "'";
}

// A call's list grows past the first address and shrinks back as addresses move to other calls,
// from its front, middle and end; what is left is exactly what still maps to the call.
TEST_F(MemoryStoreTest, AddressListsGrowAndShrinkThroughRemapping) {
  std::vector<std::string> addrs;
  for (int i = 0; i < 6; ++i) {
    addrs.push_back(i % 2 == 0 ? "10.0.0.1:" + std::to_string(4000 + i)
                               : "[2001:db8::" + std::to_string(i) + "]:4000");
    ASSERT_TRUE(s_->SetMediaCallID(addrs.back(), "A", kTTL));
  }
  EXPECT_EQ(Sorted(s_->GetMediaAddrsForCall("A").value()), Sorted(addrs));
  std::vector<std::string> left = addrs;
  // Index 0 leaves from the front, 3 from the middle and 5 from the end. After 1 and 4 only index
  // 2 remains, which is moved separately to empty the list.
  for (const size_t i : {0u, 3u, 5u, 1u, 4u}) {
    ASSERT_TRUE(s_->SetMediaCallID(addrs[i], "B", kTTL));
    std::erase(left, addrs[i]);
    EXPECT_EQ(Sorted(s_->GetMediaAddrsForCall("A").value()), Sorted(left)) << "moved " << addrs[i];
  }
  ASSERT_TRUE(s_->SetMediaCallID(addrs[2], "B", kTTL));
  EXPECT_TRUE(s_->GetMediaAddrsForCall("A").value().empty());
  EXPECT_EQ(Sorted(s_->GetMediaAddrsForCall("B").value()), Sorted(addrs));
  // A's emptied list must be able to take an address again, and expiring B must then leave that
  // address alone.
  ASSERT_TRUE(s_->SetMediaCallID(addrs[0], "A", kTTL));
  ASSERT_TRUE(s_->ExpireCall("B"));
  EXPECT_EQ(s_->GetMediaAddrsForCall("A").value(), std::vector<std::string>{addrs[0]});
  for (size_t i = 1; i < addrs.size(); ++i) EXPECT_FALSE(s_->GetCallIDForMedia(addrs[i]).value());
}

TEST_F(MemoryStoreTest, RTPMetaIsReplacedWhole) {
  ASSERT_TRUE(s_->SetRTPMeta("k", RTPMeta{"1.1.1.1", "2.2.2.2:3", 7}, kTTL));
  ASSERT_TRUE(s_->SetRTPMeta("k", RTPMeta{"", "4.4.4.4:5", 0}, kTTL));
  EXPECT_EQ(s_->GetRTPMeta("k").value(), (RTPMeta{"", "4.4.4.4:5", 0}));
}

TEST_F(MemoryStoreTest, ExpireCallRemovesEverythingOfTheCall) {
  ASSERT_TRUE(s_->ClaimDialog("c1", "n", kTTL));
  ASSERT_TRUE(s_->SetDialog(Dlg("c1", kT0), kTTL));
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.1:4000", "c1", kTTL));
  ASSERT_TRUE(s_->SetRTPMeta("c1", RTPMeta{"a", "b", 1}, kTTL));
  ASSERT_TRUE(s_->ExpireCall("c1"));
  EXPECT_FALSE(s_->GetDialog("c1").value());
  EXPECT_FALSE(s_->GetRTPMeta("c1").value());
  EXPECT_FALSE(s_->GetCallIDForMedia("10.0.0.1:4000").value());
  EXPECT_TRUE(s_->GetMediaAddrsForCall("c1").value().empty());
  // Another node can claim the call, so the claim was removed with the other records.
  EXPECT_TRUE(s_->ClaimDialog("c1", "m", kTTL).value());
}

TEST_F(MemoryStoreTest, EvictionAtTheCutOffBoundary) {
  // The cut-off is exclusive: a dialog updated exactly then stays, one updated a nanosecond
  // earlier is evicted.
  const base::TimePoint cutoff = kT0 + hours(1);
  ASSERT_TRUE(s_->SetDialog(Dlg("at", cutoff), kTTL));
  auto early = Dlg("early", cutoff - nanoseconds(1));
  // Differs from the state Dlg sets, so the evicted entry has to report what was stored.
  early.state = dialog::kStateRinging;
  ASSERT_TRUE(s_->SetDialog(early, kTTL));
  ASSERT_TRUE(s_->ClaimDialog("early", "n", kTTL));
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.1:4000", "early", kTTL));
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.1:4002", "early", kTTL));
  ASSERT_TRUE(s_->SetRTPMeta("early", RTPMeta{"a", "b", 1}, kTTL));
  // Written at kT0, an hour before the cut-off. It survives because its call still has a dialog
  // that is recent enough.
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.2:4000", "at", kTTL));

  // The returned entry has to carry the call's addresses even though the same call deletes their
  // mappings.
  auto evicted = s_->EvictOlderThan(cutoff).value();
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].call_id, "early");
  EXPECT_EQ(evicted[0].state, dialog::kStateRinging);
  EXPECT_EQ(Sorted(evicted[0].addrs), (std::vector<std::string>{"10.0.0.1:4000", "10.0.0.1:4002"}));
  EXPECT_FALSE(s_->GetDialog("early").value());
  EXPECT_FALSE(s_->GetRTPMeta("early").value());
  EXPECT_FALSE(s_->GetCallIDForMedia("10.0.0.1:4000").value());
  EXPECT_TRUE(s_->ClaimDialog("early", "m", kTTL).value());  // the claim went too

  // The dialog at the cut-off stays with its (old) address mapping.
  EXPECT_TRUE(s_->GetDialog("at").value());
  EXPECT_EQ(s_->GetCallIDForMedia("10.0.0.2:4000").value(), "at");
  EXPECT_TRUE(s_->EvictOlderThan(cutoff).value().empty());
}

// A call whose INVITE was never seen (so no dialog is ever stored) still leaves claims,
// address mappings and RTPMeta behind; they must age out by the time they were written.
TEST_F(MemoryStoreTest, OrphanRecordsAgeOutByWriteTime) {
  // Timeline: these records are written at kT0, the second address is refreshed at one hour, and
  // the live dialog is stored at two hours.
  ASSERT_TRUE(s_->ClaimDialog("orphan", "n", kTTL));
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.1:4000", "orphan", kTTL));
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.1:4002", "orphan", kTTL));
  ASSERT_TRUE(s_->SetRTPMeta("orphan", RTPMeta{"a", "b", 1}, kTTL));
  ASSERT_TRUE(s_->SetRTPMeta("other-key", RTPMeta{"a", "b", 1}, kTTL));
  clock_.Advance(hours(1));
  // Refreshed later: survives a cut-off between the two writes.
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.1:4002", "orphan", kTTL));
  // A live call's records are governed by its dialog, not by their write time.
  ASSERT_TRUE(s_->SetMediaCallID("10.0.0.9:4000", "live", kTTL));
  clock_.Advance(hours(1));
  ASSERT_TRUE(s_->SetDialog(Dlg("live", clock_.Now()), kTTL));

  // Nothing is older than a cut-off at the first writes.
  EXPECT_TRUE(s_->EvictOlderThan(kT0).value().empty());
  EXPECT_TRUE(s_->GetRTPMeta("orphan").value());
  // A refused claim must not count as a new write: it happens at two hours, yet the sweep at the
  // thirty-minute cut-off below still removes the old claim.
  EXPECT_FALSE(s_->ClaimDialog("orphan", "m", kTTL).value());

  // Falls between the writes at kT0 and those at one hour, so the claim, both RTPMeta records and
  // the first address go while the refreshed address stays. The result is empty because entries
  // are returned for dialogs, not for orphans.
  EXPECT_TRUE(s_->EvictOlderThan(kT0 + minutes(30)).value().empty());  // no entries
  EXPECT_TRUE(s_->ClaimDialog("orphan", "m", kTTL).value());
  EXPECT_FALSE(s_->GetRTPMeta("orphan").value());
  EXPECT_FALSE(s_->GetRTPMeta("other-key").value());
  EXPECT_FALSE(s_->GetCallIDForMedia("10.0.0.1:4000").value());
  EXPECT_EQ(s_->GetCallIDForMedia("10.0.0.1:4002").value(), "orphan");
  EXPECT_EQ(s_->GetMediaAddrsForCall("orphan").value(), std::vector<std::string>{"10.0.0.1:4002"});
  EXPECT_EQ(s_->GetCallIDForMedia("10.0.0.9:4000").value(), "live");

  // Later everything of the orphan goes; its empty address list does not linger.
  EXPECT_TRUE(s_->EvictOlderThan(kT0 + hours(2)).value().empty());
  EXPECT_TRUE(s_->GetMediaAddrsForCall("orphan").value().empty());
  EXPECT_FALSE(s_->GetCallIDForMedia("10.0.0.1:4002").value());
  EXPECT_EQ(s_->GetCallIDForMedia("10.0.0.9:4000").value(), "live");
}

// --- the bus ---

std::vector<std::string> Drain(PayloadChannel& q) {
  std::vector<std::string> out;
  while (auto p = q.TryReceive()) out.push_back(**p);
  return out;
}

// A full queue drops the new payload and keeps the old ones, and Publish still succeeds. With 100
// payloads and nobody reading, slow ends up with 0 to 63, while fast is emptied after each publish
// and gets them all.
TEST_F(MemoryStoreTest, SubscriberThatNeverReadsMissesOnlyItsOwnOverflow) {
  std::stop_source stop;
  auto slow = s_->Subscribe(stop.get_token(), kChannelPortsNew).value();
  auto fast = s_->Subscribe(stop.get_token(), kChannelPortsNew).value();
  auto other = s_->Subscribe(stop.get_token(), kChannelCallState).value();
  std::vector<std::string> fast_got;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(s_->Publish(std::stop_token{}, kChannelPortsNew, std::to_string(i)));
    for (auto& p : Drain(*fast)) fast_got.push_back(p);
  }
  const auto slow_got = Drain(*slow);
  ASSERT_EQ(slow_got.size(), kSubscriberQueueCapacity);
  EXPECT_EQ(slow_got.front(), "0");
  EXPECT_EQ(slow_got.back(), "63");
  ASSERT_EQ(fast_got.size(), 100u);
  EXPECT_EQ(fast_got[99], "99");
  EXPECT_EQ(other->size(), 0u);
}

TEST_F(MemoryStoreTest, PublishWithoutSubscribersDoesNothing) {
  EXPECT_TRUE(s_->Publish(std::stop_token{}, kChannelCallEnded, "x"));
}

TEST_F(MemoryStoreTest, StopClosesTheQueueAndLaterPublishesDoNotReachIt) {
  std::stop_source stop_a, stop_b;
  auto a = s_->Subscribe(stop_a.get_token(), kChannelCallEnded).value();
  auto b = s_->Subscribe(stop_b.get_token(), kChannelCallEnded).value();
  ASSERT_TRUE(s_->Publish(std::stop_token{}, kChannelCallEnded, "1"));
  stop_a.request_stop();
  // Closing has to be complete when request_stop returns; there is no wait here.
  EXPECT_TRUE(a->Closed());
  ASSERT_TRUE(s_->Publish(std::stop_token{}, kChannelCallEnded, "2"));
  // Closing does not discard what was queued earlier. Receive reports the end once the queue is
  // both closed and empty, and the other subscriber keeps getting payloads.
  EXPECT_EQ(Drain(*a), std::vector<std::string>{"1"});
  EXPECT_EQ(a->Receive(), std::nullopt);  // end of stream
  EXPECT_EQ(Drain(*b), (std::vector<std::string>{"1", "2"}));
}

// The subscription still succeeds and returns a queue, so callers see the stop as an immediate end
// of stream instead of an error.
TEST_F(MemoryStoreTest, SubscribeWithAFiredStopGivesAClosedQueue) {
  std::stop_source stop;
  stop.request_stop();
  auto q = s_->Subscribe(stop.get_token(), kChannelCallState).value();
  EXPECT_TRUE(q->Closed());
  ASSERT_TRUE(s_->Publish(std::stop_token{}, kChannelCallState, "x"));
  EXPECT_EQ(q->size(), 0u);
  // Ended subscriptions are reaped by later ones without disturbing them.
  std::stop_source live;
  auto q2 = s_->Subscribe(live.get_token(), kChannelCallState).value();
  ASSERT_TRUE(s_->Publish(std::stop_token{}, kChannelCallState, "y"));
  EXPECT_EQ(Drain(*q2), std::vector<std::string>{"y"});
}

TEST_F(MemoryStoreTest, ReaderSeesEveryPayloadInOrderWhilePublishersRace) {
  std::stop_source stop;
  auto q = s_->Subscribe(stop.get_token(), kChannelPortsNew).value();
  std::vector<std::string> got;
  // Only this thread writes to got while it runs; the test reads it after the join, so no lock is
  // needed.
  std::jthread reader([&] {
    while (auto p = q->Receive()) got.push_back(**p);
  });
  // Publish only when there is room so nothing is dropped; the reader drains concurrently.
  for (int i = 0; i < 1000; ++i) {
    while (q->size() >= kSubscriberQueueCapacity) std::this_thread::yield();
    // This thread is the sole publisher, so the queue can only shrink between the size check and
    // this call, and the free place is still there.
    ASSERT_TRUE(s_->Publish(std::stop_token{}, kChannelPortsNew, std::to_string(i)));
  }
  while (q->size() > 0) std::this_thread::yield();
  // Must come before the join: the reader waits in Receive until the queue is closed, so joining
  // first would block forever.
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
        ASSERT_TRUE(s_->SetMediaCallID(addr, call, kTTL));
        ASSERT_TRUE(s_->SetDialog(Dlg(call, kT0 + seconds(i)), kTTL));
        // The cut-off trails at half the current step: at i = 100 it is kT0 plus 50 seconds, so
        // evictions mix with writes that are newer.
        if (i % 50 == 0) {
          ASSERT_TRUE(s_->EvictOlderThan(kT0 + seconds(i / 2)));
        }
        ASSERT_TRUE(s_->GetMediaAddrsForCall(call));
      }
    });
  }
  // Destroying a jthread joins it, so the checks below run with no other thread using the store.
  workers.clear();
  // Every mapped address is in exactly its call's list, once.
  for (int a = 0; a < 20; ++a) {
    const std::string addr = "10.0.0." + std::to_string(a) + ":4000";
    int seen = 0;
    for (int c = 0; c < 7; ++c) {
      const auto list = s_->GetMediaAddrsForCall("call-" + std::to_string(c)).value();
      const auto n = std::count(list.begin(), list.end(), addr);
      ASSERT_LE(n, 1);
      if (n == 1) {
        EXPECT_EQ(s_->GetCallIDForMedia(addr).value(), "call-" + std::to_string(c));
        ++seen;
      }
    }
    // Which addresses survive depends on thread timing, so both outcomes are allowed: a mapped
    // address appears in one list, an evicted one in none.
    EXPECT_EQ(seen, s_->GetCallIDForMedia(addr).value() ? 1 : 0) << addr;
  }
}

}  // namespace
}  // namespace tavrel::store
