/*
 * Builds the signalling part of a call record, for a call that ended or one evicted before its
 * end. Both builders start from Base and add the outcome and whatever timings are known; media and
 * no_media keep their defaults.
 */
#include "call_record.h"

namespace tavrel::calls {
namespace {

// Fills what both kinds of record share; outcome, final status and timings are left to the caller.
callrecords::CallRecord Base(const std::string& call_id, dialog::State state,
                             const CallLabels& labels, base::TimePoint started,
                             const std::string& node_id) {
  callrecords::CallRecord r;
  r.call_id = call_id;
  r.start_ns = base::ToUnixNanos(started);
  r.src_ip = labels.src_ip;
  r.dst_ip = labels.dst_ip;
  r.from_domain = labels.from_domain;
  r.to_domain = labels.to_domain;
  r.state = dialog::String(state);
  r.node_id = node_id;
  return r;
}

}  // namespace

callrecords::CallRecord EndedCallRecord(const dialog::Dialog& d, const CallLabels& labels,
                                        base::TimePoint started, int64_t ending_status,
                                        const std::string& node_id) {
  // A zero TimePoint means the dialog has no INVITE time.
  const base::TimePoint start = d.invite_at != base::TimePoint{} ? d.invite_at : started;
  callrecords::CallRecord r = Base(d.call_id, d.state, labels, start, node_id);
  r.outcome = OutcomeLabel(d.state);
  // An answered call ends with the 200 to its BYE; the INVITE's final answer was a 200 too.
  if (d.state == dialog::kStateTerminated) {
    r.final_status = 200;
  } else if (ending_status >= 300) {
    // For a call in another state, a 486 is stored as it is, while a status below 300 leaves
    // final_status at 0, which ToJSON omits.
    r.final_status = ending_status;
  }
  if (auto pdd = d.PostDialDelay()) r.post_dial_delay_ns = pdd->count();
  if (auto st = d.SetupTime()) r.setup_time_ns = st->count();
  if (auto dur = d.Duration()) r.duration_ns = dur->count();
  return r;
}

callrecords::CallRecord EvictedCallRecord(const std::string& call_id, dialog::State state,
                                          const CallLabels& labels, const Milestones& m,
                                          const std::string& node_id) {
  callrecords::CallRecord r = Base(call_id, state, labels, m.invite, node_id);
  r.outcome = kEvictedOutcome;
  // A milestone not reached is a zero TimePoint; without these tests the subtraction would give a
  // huge negative delay instead of an absent one.
  if (m.ringing != base::TimePoint{}) r.post_dial_delay_ns = (m.ringing - m.invite).count();
  if (m.answer != base::TimePoint{}) r.setup_time_ns = (m.answer - m.invite).count();
  return r;
}

}  // namespace tavrel::calls
