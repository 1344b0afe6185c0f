#include "dialog/dialog.h"

#include "sipmsg/message.h"

namespace tavrel::dialog {
namespace {

bool unset(base::TimePoint t) {
  return t == base::TimePoint{};
}

void setOnce(base::TimePoint& field, base::TimePoint now) {
  if (unset(field)) field = now;
}

std::optional<std::chrono::nanoseconds> between(base::TimePoint from, base::TimePoint to) {
  if (unset(from) || unset(to)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
}

void applyRequest(Dialog& d, const sipmsg::Message& m, base::TimePoint now) {
  if (m.Method == "INVITE") {
    if (unset(d.InviteAt)) {
      d.InviteAt = now;
      d.FromHost = m.From.Host;
      d.ToHost = m.To.Host;
    }
  } else if (m.Method == "BYE") {
    setOnce(d.ByeAt, now);
    d.State = StateTerminating;
  } else if (m.Method == "CANCEL") {
    setOnce(d.EndAt, now);
    d.State = StateCanceled;
  }
}

void applyInviteResponse(Dialog& d, int64_t code, base::TimePoint now) {
  if (code >= 180 && code <= 199) {
    setOnce(d.RingingAt, now);
    if (d.State == StateCalling) d.State = StateRinging;
  } else if (code == 200) {
    if (unset(d.AnswerAt)) {
      d.AnswerAt = now;
      d.State = StateAnswered;
    }
  } else if (code >= 400 && code != 401 && code != 407) {
    setOnce(d.EndAt, now);
    if (unset(d.AnswerAt)) d.State = StateFailed;
  }
}

void applyResponse(Dialog& d, const sipmsg::Message& m, base::TimePoint now) {
  if (m.CSeqMethod == "INVITE") {
    applyInviteResponse(d, m.StatusCode, now);
  } else if (m.CSeqMethod == "BYE" && m.StatusCode == 200) {
    setOnce(d.EndAt, now);
    d.State = StateTerminated;
  }
}

}  // namespace

std::string_view String(State s) {
  switch (s) {
    case StateCalling:
      return "calling";
    case StateRinging:
      return "ringing";
    case StateAnswered:
      return "answered";
    case StateTerminating:
      return "terminating";
    case StateTerminated:
      return "terminated";
    case StateFailed:
      return "failed";
    case StateCanceled:
      return "canceled";
  }
  return "unknown";
}

std::optional<std::chrono::nanoseconds> Dialog::PostDialDelay() const {
  return between(InviteAt, RingingAt);
}
std::optional<std::chrono::nanoseconds> Dialog::SetupTime() const {
  return between(InviteAt, AnswerAt);
}
std::optional<std::chrono::nanoseconds> Dialog::Duration() const {
  return between(AnswerAt, EndAt);
}

Dialog Advance(const Dialog* previous, const sipmsg::Message& m, base::TimePoint now) {
  Dialog d;
  if (previous != nullptr) {
    d = *previous;
  } else {
    d.CallID = m.CallID;
    d.FromTag = m.FromTag;
  }
  if (!m.ToTag.empty() && d.ToTag.empty()) d.ToTag = m.ToTag;
  d.UpdatedAt = now;
  if (m.Kind == sipmsg::KindRequest) {
    applyRequest(d, m, now);
  } else {
    applyResponse(d, m, now);
  }
  return d;
}

}  // namespace tavrel::dialog
