#include "dialog/dialog.h"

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
  } else if (m.method == "BYE") {
    SetOnce(d.bye_at, now);
    d.state = kStateTerminating;
  } else if (m.method == "CANCEL") {
    SetOnce(d.end_at, now);
    d.state = kStateCanceled;
  }
}

void ApplyInviteResponse(Dialog& d, int64_t code, base::TimePoint now) {
  if (code >= 180 && code <= 199) {
    SetOnce(d.ringing_at, now);
    if (d.state == kStateCalling) d.state = kStateRinging;
  } else if (code == 200) {
    if (Unset(d.answer_at)) {
      d.answer_at = now;
      d.state = kStateAnswered;
    }
  } else if (code >= 400 && code != 401 && code != 407) {
    SetOnce(d.end_at, now);
    if (Unset(d.answer_at)) d.state = kStateFailed;
  }
}

void ApplyResponse(Dialog& d, const sipmsg::Message& m, base::TimePoint now) {
  if (m.cseq_method == "INVITE") {
    ApplyInviteResponse(d, m.status_code, now);
  } else if (m.cseq_method == "BYE" && m.status_code == 200) {
    SetOnce(d.end_at, now);
    d.state = kStateTerminated;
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
