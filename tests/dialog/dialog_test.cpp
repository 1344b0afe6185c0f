#include "dialog/dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sipmsg/message.h"

namespace tavrel::dialog {
namespace {

using std::chrono::seconds;

const base::TimePoint kT0 = base::TimePoint{} + seconds(1'700'000'000);

base::TimePoint at(int s) {
  return kT0 + seconds(s);
}

sipmsg::Message request(const std::string& method) {
  sipmsg::Message m;
  m.Kind = sipmsg::KindRequest;
  m.Method = method;
  m.CallID = "call-1";
  m.FromTag = "ft";
  m.From.Host = "pbx.example.com";
  m.To.Host = "[2001:DB8::1]";
  m.CSeqMethod = method;
  return m;
}

sipmsg::Message response(int64_t code, const std::string& cseqMethod, std::string toTag = "tt") {
  sipmsg::Message m;
  m.Kind = sipmsg::KindResponse;
  m.StatusCode = code;
  m.CallID = "call-1";
  m.FromTag = "ft";
  m.ToTag = std::move(toTag);
  m.CSeqMethod = cseqMethod;
  return m;
}

// Applies the messages at instants 0, 1, 2, ... seconds and returns the state after each.
std::vector<State> run(const std::vector<sipmsg::Message>& msgs, Dialog& out) {
  std::vector<State> states;
  std::optional<Dialog> d;
  for (size_t i = 0; i < msgs.size(); ++i) {
    d = Advance(d ? &*d : nullptr, msgs[i], at(static_cast<int>(i)));
    states.push_back(d->State);
  }
  out = *d;
  return states;
}

TEST(DialogAdvance, StateSequences) {
  struct Case {
    const char* name;
    std::vector<sipmsg::Message> msgs;
    std::vector<State> want;
  };
  const std::vector<Case> cases = {
      {"answered call",
       {request("INVITE"), response(100, "INVITE", ""), response(180, "INVITE"),
        response(183, "INVITE"), response(200, "INVITE"), request("BYE"), response(200, "BYE")},
       {StateCalling, StateCalling, StateRinging, StateRinging, StateAnswered, StateTerminating,
        StateTerminated}},
      {"busy",
       {request("INVITE"), response(180, "INVITE"), response(486, "INVITE")},
       {StateCalling, StateRinging, StateFailed}},
      {"auth challenge then answer",
       {request("INVITE"), response(407, "INVITE"), request("ACK"), request("INVITE"),
        response(200, "INVITE")},
       {StateCalling, StateCalling, StateCalling, StateCalling, StateAnswered}},
      {"401 never ends a call",
       {request("INVITE"), response(401, "INVITE")},
       {StateCalling, StateCalling}},
      {"cancel then 487",
       {request("INVITE"), response(180, "INVITE"), request("CANCEL"), response(487, "INVITE")},
       {StateCalling, StateRinging, StateCanceled, StateFailed}},
      {"200 after cancel answers the call",
       {request("INVITE"), request("CANCEL"), response(200, "INVITE"), request("BYE"),
        response(200, "BYE")},
       {StateCalling, StateCanceled, StateAnswered, StateTerminating, StateTerminated}},
      {"failed re-INVITE keeps the call answered",
       {request("INVITE"), response(200, "INVITE"), request("INVITE"), response(491, "INVITE"),
        request("BYE"), response(200, "BYE")},
       {StateCalling, StateAnswered, StateAnswered, StateAnswered, StateTerminating,
        StateTerminated}},
      {"180 while answered",
       {request("INVITE"), response(200, "INVITE"), response(180, "INVITE")},
       {StateCalling, StateAnswered, StateAnswered}},
      {"lower-case CSeq method changes nothing",
       {request("INVITE"), response(180, "invite"), response(200, "invite"),
        response(486, "Invite")},
       {StateCalling, StateCalling, StateCalling, StateCalling}},
      {"responses to other methods change nothing",
       {request("INVITE"), response(200, "OPTIONS"), response(500, "BYE"), request("UPDATE")},
       {StateCalling, StateCalling, StateCalling, StateCalling}},
      {"created by a BYE", {request("BYE")}, {StateTerminating}},
      {"created by a 180", {response(180, "INVITE")}, {StateRinging}},
      {"created by a 200 to INVITE", {response(200, "INVITE")}, {StateAnswered}},
      {"BYE from calling, then failure response",
       {request("INVITE"), request("BYE"), response(408, "INVITE")},
       {StateCalling, StateTerminating, StateFailed}},
  };
  for (const auto& c : cases) {
    Dialog d;
    EXPECT_EQ(run(c.msgs, d), c.want) << c.name;
  }
}

TEST(DialogAdvance, AnsweredCallTimings) {
  Dialog d;
  run({request("INVITE"), response(100, "INVITE", ""), response(180, "INVITE"),
       response(183, "INVITE"), response(200, "INVITE"), request("BYE"), response(200, "BYE")},
      d);
  EXPECT_EQ(d.CallID, "call-1");
  EXPECT_EQ(d.FromTag, "ft");
  EXPECT_EQ(d.ToTag, "tt");
  EXPECT_EQ(d.FromHost, "pbx.example.com");
  EXPECT_EQ(d.ToHost, "[2001:DB8::1]");
  EXPECT_EQ(d.InviteAt, at(0));
  EXPECT_EQ(d.RingingAt, at(2));
  EXPECT_EQ(d.AnswerAt, at(4));
  EXPECT_EQ(d.ByeAt, at(5));
  EXPECT_EQ(d.EndAt, at(6));
  EXPECT_EQ(d.UpdatedAt, at(6));
  EXPECT_EQ(d.PostDialDelay(), seconds(2));
  EXPECT_EQ(d.SetupTime(), seconds(4));
  EXPECT_EQ(d.Duration(), seconds(2));
}

TEST(DialogAdvance, MilestonesAreWrittenOnce) {
  Dialog d;
  // INVITE, 180, CANCEL, 487: EndAt stays at the CANCEL; no answer so no duration.
  run({request("INVITE"), response(180, "INVITE"), request("CANCEL"), response(487, "INVITE")}, d);
  EXPECT_EQ(d.EndAt, at(2));
  EXPECT_EQ(d.PostDialDelay(), seconds(1));
  EXPECT_FALSE(d.SetupTime());
  EXPECT_FALSE(d.Duration());

  // A second 200 to INVITE changes nothing, AnswerAt stays at the first.
  run({request("INVITE"), response(200, "INVITE"), response(200, "INVITE")}, d);
  EXPECT_EQ(d.AnswerAt, at(1));

  // A failure to a re-INVITE sets EndAt; the later 200 to BYE does not move it.
  run({request("INVITE"), response(200, "INVITE"), response(488, "INVITE"), request("BYE"),
       response(200, "BYE")},
      d);
  EXPECT_EQ(d.EndAt, at(2));
  EXPECT_EQ(d.State, StateTerminated);
  EXPECT_EQ(d.Duration(), seconds(1));
}

TEST(DialogAdvance, RepeatedInviteKeepsFirstHostsAndInstant) {
  auto second = request("INVITE");
  second.From.Host = "other.example.org";
  second.To.Host = "10.0.0.1";
  Dialog d;
  run({request("INVITE"), response(180, "INVITE"), second}, d);
  EXPECT_EQ(d.InviteAt, at(0));
  EXPECT_EQ(d.FromHost, "pbx.example.com");
  EXPECT_EQ(d.ToHost, "[2001:DB8::1]");
  EXPECT_EQ(d.State, StateRinging);
  EXPECT_EQ(d.UpdatedAt, at(2));
}

TEST(DialogAdvance, ToTagIsTheFirstNonEmptyOne) {
  Dialog d;
  run({request("INVITE"), response(100, "INVITE", ""), response(180, "INVITE", "a"),
       response(200, "INVITE", "b")},
      d);
  EXPECT_EQ(d.ToTag, "a");
}

TEST(DialogAdvance, RecordNotStartedByInviteHasNoInviteFacts) {
  Dialog d;
  run({response(200, "INVITE")}, d);
  EXPECT_EQ(d.AnswerAt, at(0));
  EXPECT_EQ(d.InviteAt, base::TimePoint{});
  EXPECT_EQ(d.FromHost, "");
  EXPECT_FALSE(d.SetupTime());
  EXPECT_FALSE(d.PostDialDelay());
}

TEST(DialogAdvance, PreviousRecordIsNotModified) {
  const Dialog before = Advance(nullptr, request("INVITE"), at(0));
  const Dialog copy = before;
  const Dialog after = Advance(&before, response(200, "INVITE"), at(1));
  EXPECT_EQ(before, copy);
  EXPECT_EQ(before.State, StateCalling);
  EXPECT_EQ(after.State, StateAnswered);
}

TEST(DialogState, Strings) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "calling"}, {1, "ringing"},  {2, "answered"}, {3, "terminating"}, {4, "terminated"},
      {5, "failed"},  {6, "canceled"}, {7, "unknown"},  {255, "unknown"}};
  for (const auto& [code, want] : cases) EXPECT_EQ(String(static_cast<State>(code)), want);
  EXPECT_FALSE(IsEnded(StateTerminating));
  EXPECT_TRUE(IsEnded(StateTerminated));
  EXPECT_TRUE(IsEnded(StateCanceled));
}

}  // namespace
}  // namespace tavrel::dialog
