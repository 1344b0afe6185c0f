// The signalling part of a call record: what the recorder knows of a call it counted when the
// call ends or is evicted. The correlator's figures are added when the call's media has been
// finalised. Pure function; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "callrecords/record.h"
#include "calls/recorder.h"
#include "dialog/dialog.h"

namespace tavrel::calls {

// The outcome of a call dropped before it ended.
inline constexpr std::string_view kEvictedOutcome = "evicted";

// A call that ended: its dialog d and the status code of the message that ended it. The final
// status is 200 for an answered call, the ending status for a call that ended with a final
// failure, and none otherwise; the start and the timings are those of the dialog (started when
// the dialog has no INVITE time).
callrecords::CallRecord EndedCallRecord(const dialog::Dialog& d, const CallLabels& labels,
                                        base::TimePoint started, int64_t ending_status,
                                        const std::string& node_id);

// The milestones of a call as the recorder last saw them; zero: not reached.
struct Milestones {
  base::TimePoint invite;
  base::TimePoint ringing;
  base::TimePoint answer;
};

// A call evicted in state: no outcome, no final status and no duration (it never ended); the
// post-dial delay and setup time when it got that far.
callrecords::CallRecord EvictedCallRecord(const std::string& call_id, dialog::State state,
                                          const CallLabels& labels, const Milestones& m,
                                          const std::string& node_id);

}  // namespace tavrel::calls
