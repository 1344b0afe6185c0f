/*
 * Moves the record of one call along as its SIP messages arrive. Advance copies the old record, or
 * starts one from the message, stamps it and passes it to ApplyRequest or ApplyResponse by kind;
 * responses are told apart by the method in their CSeq. The milestones already set, and not the
 * state alone, decide what a later message may change, so the returned record has to be handed in
 * again with the next message.
 */
#include "dialog/dialog.h"

#include <algorithm>

#include "sipmsg/message.h"

namespace tavrel::dialog {
namespace {

bool Unset(base::TimePoint t) {
  return t == base::TimePoint{};
}

void SetOnce(base::TimePoint& field, base::TimePoint now) {
  if (Unset(field)) field = now;
}

std::optional<std::chrono::nanoseconds> Between(base::TimePoint from, base::TimePoint to) {
  // A missing milestone gives no value rather than a span measured from the zero instant.
  if (Unset(from) || Unset(to)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
}

void ApplyRequest(Dialog& d, const sipmsg::Message& m, base::TimePoint now) {
  if (m.method == "INVITE") {
    if (Unset(d.invite_at)) {
      d.invite_at = now;
      d.from_host = m.from.host;
      d.to_host = m.to.host;
    }
    // The maximum keeps a late copy of an older INVITE from lowering the number.
    d.invite_cseq = std::max(d.invite_cseq, m.cseq_num);
  } else if (m.method == "BYE") {
    SetOnce(d.bye_at, now);
    d.state = kStateTerminating;
  } else if (m.method == "CANCEL") {
    // Too late once a final response has been sent: the call goes on as that response says.
    if (Unset(d.answer_at) && !IsEnded(d.state)) SetOnce(d.cancel_at, now);
  }
}

// Final responses after which the caller retries the same call (redirect, authentication,
// session interval too small, expiry too brief): the call is not over.
bool IsRetried(int64_t code) {
  return (code >= 300 && code <= 399) || code == 401 || code == 407 || code == 422 || code == 423;
}

void ApplyInviteResponse(Dialog& d, int64_t code, base::TimePoint now) {
  // A 183 counts as ringing too, a 100 does not. A ringing response that turns up after the answer
  // still fills an unset ringing_at but leaves the state alone.
  if (code >= 180 && code <= 199) {
    SetOnce(d.ringing_at, now);
    if (d.state == kStateCalling) d.state = kStateRinging;
  } else if (code == 200) {
    // A 200 to a re-INVITE finds answer_at set, so it cannot pull a terminating call back to
    // answered.
    if (Unset(d.answer_at)) {
      d.answer_at = now;
      d.state = kStateAnswered;
    }
  } else if (code >= 300 && !IsRetried(code) && Unset(d.answer_at)) {
    SetOnce(d.end_at, now);
    // INVITE, CANCEL, 487 ends as canceled; INVITE, 486 ends as failed.
    const bool given_up = !Unset(d.cancel_at) || !Unset(d.bye_at);
    d.state = given_up ? kStateCanceled : kStateFailed;
  }
}

void ApplyResponse(Dialog& d, const sipmsg::Message& m, base::TimePoint now) {
  if (m.cseq_method == "INVITE") {
    ApplyInviteResponse(d, m.status_code, now);
  } else if (m.cseq_method == "BYE" && m.status_code == 200) {
    SetOnce(d.end_at, now);
    d.state = Unset(d.answer_at) ? kStateCanceled : kStateTerminated;
  }
}

}  // namespace

std::string_view String(State s) {
  switch (s) {
    case kStateCalling:
      return "calling";
    case kStateRinging:
      return "ringing";
    case kStateAnswered:
      return "answered";
    case kStateTerminating:
      return "terminating";
    case kStateTerminated:
      return "terminated";
    case kStateFailed:
      return "failed";
    case kStateCanceled:
      return "canceled";
  }
  // A code outside the enumerators matches no case and ends up here.
  return "unknown";
}

std::optional<std::chrono::nanoseconds> Dialog::PostDialDelay() const {
  return Between(invite_at, ringing_at);
}
std::optional<std::chrono::nanoseconds> Dialog::SetupTime() const {
  return Between(invite_at, answer_at);
}
std::optional<std::chrono::nanoseconds> Dialog::Duration() const {
  return Between(answer_at, end_at);
}

Dialog Advance(const Dialog* previous, const sipmsg::Message& m, base::TimePoint now) {
  Dialog d;
  if (previous != nullptr) {
    d = *previous;
  } else {
    d.call_id = m.call_id;
    d.from_tag = m.from_tag;
  }
  if (!m.to_tag.empty() && d.to_tag.empty()) d.to_tag = m.to_tag;
  d.updated_at = now;
  if (m.kind == sipmsg::kKindRequest) {
    ApplyRequest(d, m, now);
  } else {
    ApplyResponse(d, m, now);
  }
  return d;
}

}  // namespace tavrel::dialog
