/*
 * Feeds hand-built SIP messages through Advance and checks the call record that comes out. Request
 * and Response build messages with the same Call-ID and From tag, so a list of them reads as one
 * call, and RunMessages folds the list into a record, passing each result back in as the previous
 * one. Message i arrives at At(i), so a message's index in its list is also the second the timing
 * checks expect. The tests then compare either the state after each message or the fields of the
 * final record.
 */
#include "dialog/dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sipmsg/message.h"

namespace tavrel::dialog {
namespace {

using std::chrono::seconds;

// Far from the zero instant on purpose: a default TimePoint stands for "not set" in the record, so
// At(0) must differ from it for the checks to tell the two apart.
const base::TimePoint kT0 = base::TimePoint{} + seconds(1'700'000'000);

base::TimePoint At(int s) {
  return kT0 + seconds(s);
}

// Sets the hosts, which Response leaves empty, so a host found in a record can only have come from
// a request. The To tag and the CSeq number keep their defaults.
sipmsg::Message Request(const std::string& method) {
  sipmsg::Message m;
  m.kind = sipmsg::kKindRequest;
  m.method = method;
  m.call_id = "call-1";
  m.from_tag = "ft";
  m.from.host = "pbx.example.com";
  m.to.host = "[2001:DB8::1]";
  m.cseq_method = method;
  return m;
}

// Pass an empty to_tag for a response without one, as the 100 in the cases below does.
sipmsg::Message Response(int64_t code, const std::string& cseq_method, std::string to_tag = "tt") {
  sipmsg::Message m;
  m.kind = sipmsg::kKindResponse;
  m.status_code = code;
  m.call_id = "call-1";
  m.from_tag = "ft";
  m.to_tag = std::move(to_tag);
  m.cseq_method = cseq_method;
  return m;
}

// Applies the messages at instants 0, 1, 2, ... seconds and returns the state after each.
std::vector<State> RunMessages(const std::vector<sipmsg::Message>& msgs, Dialog& out) {
  std::vector<State> states;
  std::optional<Dialog> d;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // The first message gets a null previous record and so creates the call. Later ones get a
    // pointer into d, which is overwritten only after Advance has returned.
    d = Advance(d ? &*d : nullptr, msgs[i], At(static_cast<int>(i)));
    states.push_back(d->state);
  }
  // Needs at least one message, since only the loop fills d. The whole record is replaced, so
  // callers can reuse one Dialog for several runs with nothing carried over.
  out = *d;
  return states;
}

TEST(DialogAdvance, StateSequences) {
  // want holds one state per message, in the same order; the lists are compared whole, so a
  // missing entry fails the case too.
  struct Case {
    const char* name;
    std::vector<sipmsg::Message> msgs;
    std::vector<State> want;
  };
  // The state alone does not decide the next one. After INVITE and CANCEL the state is still
  // calling, yet a 480 then gives canceled, where a 486 without a CANCEL gives failed. Likewise a
  // 200 to BYE gives terminated after an answer but canceled without one.
  const std::vector<Case> cases = {
      {"answered call",
       {Request("INVITE"), Response(100, "INVITE", ""), Response(180, "INVITE"),
        Response(183, "INVITE"), Response(200, "INVITE"), Request("BYE"), Response(200, "BYE")},
       {kStateCalling, kStateCalling, kStateRinging, kStateRinging, kStateAnswered,
        kStateTerminating, kStateTerminated}},
      {"busy",
       {Request("INVITE"), Response(180, "INVITE"), Response(486, "INVITE")},
       {kStateCalling, kStateRinging, kStateFailed}},
      {"auth challenge then answer",
       {Request("INVITE"), Response(407, "INVITE"), Request("ACK"), Request("INVITE"),
        Response(200, "INVITE")},
       {kStateCalling, kStateCalling, kStateCalling, kStateCalling, kStateAnswered}},
      {"401 never ends a call",
       {Request("INVITE"), Response(401, "INVITE")},
       {kStateCalling, kStateCalling}},
      {"cancel then 487",
       {Request("INVITE"), Response(180, "INVITE"), Request("CANCEL"), Response(487, "INVITE")},
       {kStateCalling, kStateRinging, kStateRinging, kStateCanceled}},
      {"cancel then another final failure",
       {Request("INVITE"), Request("CANCEL"), Response(480, "INVITE")},
       {kStateCalling, kStateCalling, kStateCanceled}},
      {"487 without a cancel is a failure",
       {Request("INVITE"), Response(487, "INVITE")},
       {kStateCalling, kStateFailed}},
      {"200 crossing a cancel answers the call",
       {Request("INVITE"), Request("CANCEL"), Response(200, "INVITE"), Request("BYE"),
        Response(200, "BYE")},
       {kStateCalling, kStateCalling, kStateAnswered, kStateTerminating, kStateTerminated}},
      {"cancel after the answer changes nothing",
       {Request("INVITE"), Response(200, "INVITE"), Request("CANCEL"), Response(487, "INVITE"),
        Request("BYE"), Response(200, "BYE")},
       {kStateCalling, kStateAnswered, kStateAnswered, kStateAnswered, kStateTerminating,
        kStateTerminated}},
      {"failed re-INVITE keeps the call answered",
       {Request("INVITE"), Response(200, "INVITE"), Request("INVITE"), Response(491, "INVITE"),
        Request("BYE"), Response(200, "BYE")},
       {kStateCalling, kStateAnswered, kStateAnswered, kStateAnswered, kStateTerminating,
        kStateTerminated}},
      {"responses the caller retries after change nothing",
       {Request("INVITE"), Response(302, "INVITE"), Response(401, "INVITE"),
        Response(407, "INVITE"), Response(422, "INVITE"), Response(423, "INVITE"),
        Request("INVITE"), Response(200, "INVITE")},
       {kStateCalling, kStateCalling, kStateCalling, kStateCalling, kStateCalling, kStateCalling,
        kStateCalling, kStateAnswered}},
      {"BYE before the answer ends the call canceled",
       {Request("INVITE"), Response(180, "INVITE"), Request("BYE"), Response(200, "BYE")},
       {kStateCalling, kStateRinging, kStateTerminating, kStateCanceled}},
      {"180 while answered",
       {Request("INVITE"), Response(200, "INVITE"), Response(180, "INVITE")},
       {kStateCalling, kStateAnswered, kStateAnswered}},
      {"lower-case CSeq method changes nothing",
       {Request("INVITE"), Response(180, "invite"), Response(200, "invite"),
        Response(486, "Invite")},
       {kStateCalling, kStateCalling, kStateCalling, kStateCalling}},
      {"responses to other methods change nothing",
       {Request("INVITE"), Response(200, "OPTIONS"), Response(500, "BYE"), Request("UPDATE")},
       {kStateCalling, kStateCalling, kStateCalling, kStateCalling}},
      {"created by a BYE", {Request("BYE")}, {kStateTerminating}},
      {"created by a 180", {Response(180, "INVITE")}, {kStateRinging}},
      {"created by a 200 to INVITE", {Response(200, "INVITE")}, {kStateAnswered}},
      {"BYE from calling, then failure response",
       {Request("INVITE"), Request("BYE"), Response(408, "INVITE")},
       {kStateCalling, kStateTerminating, kStateCanceled}},
  };
  for (const auto& c : cases) {
    Dialog d;
    EXPECT_EQ(RunMessages(c.msgs, d), c.want) << c.name;
  }
}

TEST(DialogAdvance, AnsweredCallTimings) {
  Dialog d;
  RunMessages(
      {Request("INVITE"), Response(100, "INVITE", ""), Response(180, "INVITE"),
       Response(183, "INVITE"), Response(200, "INVITE"), Request("BYE"), Response(200, "BYE")},
      d);
  EXPECT_EQ(d.call_id, "call-1");
  EXPECT_EQ(d.from_tag, "ft");
  // The 100 carried an empty tag, so this one comes from the 180.
  EXPECT_EQ(d.to_tag, "tt");
  EXPECT_EQ(d.from_host, "pbx.example.com");
  // The host is kept as the message had it, brackets and upper case included.
  EXPECT_EQ(d.to_host, "[2001:DB8::1]");
  EXPECT_EQ(d.invite_at, At(0));
  // The 183 at second 3 does not move the instant set by the 180 at second 2.
  EXPECT_EQ(d.ringing_at, At(2));
  EXPECT_EQ(d.answer_at, At(4));
  EXPECT_EQ(d.bye_at, At(5));
  EXPECT_EQ(d.end_at, At(6));
  EXPECT_EQ(d.updated_at, At(6));
  EXPECT_EQ(d.PostDialDelay(), seconds(2));
  EXPECT_EQ(d.SetupTime(), seconds(4));
  // Runs from the 200 to INVITE to the 200 to BYE, 6 - 4 = 2; stopping at the BYE itself would
  // give 1.
  EXPECT_EQ(d.Duration(), seconds(2));
}

TEST(DialogAdvance, MilestonesAreWrittenOnce) {
  Dialog d;
  // INVITE, 180, CANCEL, 487: the 487 ends the call; no answer so no duration.
  RunMessages(
      {Request("INVITE"), Response(180, "INVITE"), Request("CANCEL"), Response(487, "INVITE")}, d);
  EXPECT_EQ(d.cancel_at, At(2));
  EXPECT_EQ(d.end_at, At(3));
  // The 180 came at second 1 and the INVITE at second 0.
  EXPECT_EQ(d.PostDialDelay(), seconds(1));
  // An empty result, not a duration of zero, marks a call that was not answered.
  EXPECT_FALSE(d.SetupTime());
  EXPECT_FALSE(d.Duration());

  // A second 200 to INVITE changes nothing, answer_at stays at the first.
  RunMessages({Request("INVITE"), Response(200, "INVITE"), Response(200, "INVITE")}, d);
  EXPECT_EQ(d.answer_at, At(1));

  // A failure to a re-INVITE leaves the call running: the 200 to BYE ends it.
  RunMessages({Request("INVITE"), Response(200, "INVITE"), Request("INVITE"),
               Response(488, "INVITE"), Request("BYE"), Response(200, "BYE")},
              d);
  // The 488 came at second 3 and must not set this; the duration below is then 5 - 1 = 4.
  EXPECT_EQ(d.end_at, At(5));
  EXPECT_EQ(d.state, kStateTerminated);
  EXPECT_EQ(d.Duration(), seconds(4));

  // A 200 that crossed the CANCEL: the call lasts from that 200 to the 200 to BYE.
  RunMessages({Request("INVITE"), Request("CANCEL"), Response(200, "INVITE"), Request("BYE"),
               Response(200, "BYE")},
              d);
  EXPECT_EQ(d.SetupTime(), seconds(2));
  EXPECT_EQ(d.Duration(), seconds(2));

  // Never answered: no setup time and no duration, even though a 200 to BYE came.
  RunMessages({Request("INVITE"), Response(180, "INVITE"), Request("BYE"), Response(200, "BYE")},
              d);
  EXPECT_FALSE(d.SetupTime());
  EXPECT_FALSE(d.Duration());
}

TEST(DialogAdvance, InviteCSeqIsTheHighestSeen) {
  auto invite = [](uint32_t cseq) {
    auto m = Request("INVITE");
    m.cseq_num = cseq;
    return m;
  };
  Dialog d;
  // The final INVITE repeats number 1 after 2, as a late retransmission would. Storing the latest
  // number instead of the highest would leave 1 here.
  RunMessages({invite(1), Response(407, "INVITE"), invite(2), invite(1), Request("ACK")}, d);
  EXPECT_EQ(d.invite_cseq, 2u);
}

TEST(DialogAdvance, RepeatedInviteKeepsFirstHostsAndInstant) {
  auto second = Request("INVITE");
  second.from.host = "other.example.org";
  second.to.host = "10.0.0.1";
  Dialog d;
  RunMessages({Request("INVITE"), Response(180, "INVITE"), second}, d);
  EXPECT_EQ(d.invite_at, At(0));
  EXPECT_EQ(d.from_host, "pbx.example.com");
  EXPECT_EQ(d.to_host, "[2001:DB8::1]");
  // A repeated INVITE must not take a ringing call back to calling. Only updated_at moves, to the
  // second INVITE's instant.
  EXPECT_EQ(d.state, kStateRinging);
  EXPECT_EQ(d.updated_at, At(2));
}

TEST(DialogAdvance, ToTagIsTheFirstNonEmptyOne) {
  Dialog d;
  RunMessages({Request("INVITE"), Response(100, "INVITE", ""), Response(180, "INVITE", "a"),
               Response(200, "INVITE", "b")},
              d);
  // The empty tag of the 100 does not take the place, and once "a" is stored the "b" of the 200
  // does not replace it.
  EXPECT_EQ(d.to_tag, "a");
}

TEST(DialogAdvance, RecordNotStartedByInviteHasNoInviteFacts) {
  Dialog d;
  RunMessages({Response(200, "INVITE")}, d);
  EXPECT_EQ(d.answer_at, At(0));
  EXPECT_EQ(d.invite_at, base::TimePoint{});
  EXPECT_EQ(d.from_host, "");
  // With invite_at unset, subtracting it from answer_at would give 1,700,000,000 seconds, so the
  // result has to be empty instead.
  EXPECT_FALSE(d.SetupTime());
  EXPECT_FALSE(d.PostDialDelay());
}

TEST(DialogAdvance, PreviousRecordIsNotModified) {
  const Dialog before = Advance(nullptr, Request("INVITE"), At(0));
  // Taken before the second Advance, so that comparing before with it reveals a change in any
  // field the record's equality covers. The check on after shows that the call did have an effect.
  const Dialog copy = before;
  const Dialog after = Advance(&before, Response(200, "INVITE"), At(1));
  EXPECT_EQ(before, copy);
  EXPECT_EQ(before.state, kStateCalling);
  EXPECT_EQ(after.state, kStateAnswered);
}

TEST(DialogState, Strings) {
  // Pins the numeric value of each state as well as its name, so renumbering the enum fails here.
  // 7 and 255 lie outside the named states and must still give a string.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "calling"}, {1, "ringing"},  {2, "answered"}, {3, "terminating"}, {4, "terminated"},
      {5, "failed"},  {6, "canceled"}, {7, "unknown"},  {255, "unknown"}};
  for (const auto& [code, want] : cases) EXPECT_EQ(String(static_cast<State>(code)), want);
  // A terminating call still waits for the response that ends it.
  EXPECT_FALSE(IsEnded(kStateTerminating));
  EXPECT_TRUE(IsEnded(kStateTerminated));
  EXPECT_TRUE(IsEnded(kStateCanceled));
}

}  // namespace
}  // namespace tavrel::dialog
