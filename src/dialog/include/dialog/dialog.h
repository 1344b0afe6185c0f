// Dialog: what the monitor knows about one call (identifiers, party hosts, state, milestone
// instants) and the state machine that moves it along as SIP messages of the call arrive.
//
// Plain value type; Advance is a pure function that returns a fresh record and never touches the
// previous one, so the caller can compare old and new states. Safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace tavrel::sipmsg {
struct Message;
}

namespace tavrel::dialog {

// The codes are stored by the Redis store and compared by the recorder (above 3 = ended), so
// they never change. Values above 6 can arrive from outside and print as "unknown".
enum State : uint8_t {
  kStateCalling = 0,
  kStateRinging = 1,
  kStateAnswered = 2,
  kStateTerminating = 3,
  kStateTerminated = 4,
  kStateFailed = 5,
  kStateCanceled = 6,
};

// "calling", "ringing", ..., "canceled"; "unknown" for any code above 6.
std::string_view String(State s);

// True for kStateTerminated, kStateFailed and kStateCanceled (and unknown codes above them).
inline bool IsEnded(State s) {
  return s > kStateTerminating;
}

// Times are the capture instants of the messages; the zero TimePoint means "not set". Each
// milestone is written once, by the first message that qualifies.
struct Dialog {
  std::string call_id;
  std::string from_tag;  // of the message that created the record; never changed
  std::string to_tag;    // first non-empty To tag seen; never changed once set
  ::tavrel::dialog::State state = kStateCalling;
  std::string from_host;  // From host of the first INVITE, as written (not normalised)
  std::string to_host;    // To host of the first INVITE
  base::TimePoint invite_at{};
  base::TimePoint ringing_at{};
  base::TimePoint answer_at{};
  base::TimePoint bye_at{};
  base::TimePoint end_at{};  // 200 to BYE, or final failure to INVITE before the answer
  base::TimePoint updated_at{};
  // A CANCEL before any answer. It ends nothing by itself: the final response to the INVITE
  // decides (a failure makes the call canceled, a 200 that crossed the CANCEL answers it).
  base::TimePoint cancel_at{};
  // Highest CSeq number of the INVITE requests seen; tells a retry after a failure (a higher
  // number) from a retransmission of the failed INVITE.
  uint32_t invite_cseq = 0;

  // ringing_at - invite_at, when both are set.
  std::optional<std::chrono::nanoseconds> PostDialDelay() const;
  // answer_at - invite_at, when both are set.
  std::optional<std::chrono::nanoseconds> SetupTime() const;
  // end_at - answer_at, when both are set.
  std::optional<std::chrono::nanoseconds> Duration() const;

  friend bool operator==(const Dialog&, const Dialog&) = default;
};

// Returns previous (or, when null, a new record started from m) with m applied at instant now.
// Never refuses a message: unknown methods and responses only touch to_tag and updated_at.
//
// Once answered, only a 200 to BYE ends the call: a failure to a later INVITE (re-INVITE,
// session refresh, T.38 switch) and a late CANCEL change nothing. Before the answer, a 3xx,
// 401, 407, 422 or 423 changes nothing (the caller retries within the same call); any other
// final failure ends the call as canceled when a CANCEL or BYE came first, else as failed. A
// call ended by a 200 to BYE without ever being answered is canceled, never answered.
Dialog Advance(const Dialog* previous, const sipmsg::Message& m, base::TimePoint now);

}  // namespace tavrel::dialog
