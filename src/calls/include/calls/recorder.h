// Recorder: turns parsed SIP messages into the SIP metrics and drives each call's dialog.
//
// For every SIP message it counts the request or response, counts and interprets an SDP body
// (mapping and announcing the call's media addresses), decides through the store's claim
// whether this node owns the call and, for an owned call, advances and stores the dialog,
// publishes its state changes and, when the call ends, counts its outcome and timings. Flush
// evicts idle calls; RecordRTP forwards RTP to the correlator, which the recorder creates and
// owns; Run feeds the correlator with the cluster messages of the three pub/sub channels.
//
// Ownership: the recorder borrows the Metrics and the Store (both outlive it) and owns the
// correlator. Thread-safety: Record may run on the packet thread and the SIP-over-TCP thread at
// once, RecordRTP on the packet thread, Flush on the maintenance thread and Run on its own
// thread. mu_ guards call_metas_ only; the store, the correlator and the metric
// families lock for themselves. mu_ is never held across a store call or a call into the
// correlator (Flush takes its victims out of the tables under mu_ and evicts them after), so a
// slow store delays only the thread that waits on it. The recorder logs nothing of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "dialog/dialog.h"
#include "metrics/metrics.h"
#include "pipeline/recorder.h"
#include "sdp/sdp.h"
#include "sipmsg/message.h"
#include "store/store.h"

namespace tavrel::calls {

class Recorder;
class RTPCorrelator;

// Adjusts a recorder under construction; applied in the order given.
using RecorderOption = std::function<void(Recorder&)>;

// TTL of everything the recorder writes to the store and the basis of ttl_seconds; taken as
// given, zero and negative values included. Default 5 minutes.
RecorderOption WithDialogTTL(std::chrono::nanoseconds ttl);

// Calls tracked at once (default kDefaultMaxCalls; 0: no bound). Past it, the initial INVITE of
// a new call is not tracked (no claim, no dialog, no media mapping), counted in
// tavrel_sip_calls_dropped_total and logged at WARN at most once a minute; tracking resumes as
// calls end. Two threads recording at the same moment may each pass the bound by one call.
inline constexpr uint64_t kDefaultMaxCalls = 1'000'000;
RecorderOption WithMaxCalls(uint64_t max_calls);

// The source of "now" for dialogs, activity and call-state messages (default: the wall clock).
// The clock must outlive the recorder. The replay tool passes a clock that follows capture time.
RecorderOption WithClock(const base::Clock& clock);

// For a node alone (no shared store) and the replay tool: the call events are not published but
// handed to the correlator as they are, inside Record and Flush, so whatever a call announces
// reaches the correlator before the caller's next message (on the packet thread: before the next
// packet), and results do not depend on thread timing. Run is then not needed (and returns at
// once).
RecorderOption WithInlineDelivery();

// The label values of a response's status code: "1xx" below 200 ... "6xx" from 600 on.
std::string_view StatusClass(int64_t code);

// "answered", "failed", "canceled" for the ended states, "unknown" for any other.
std::string_view OutcomeLabel(dialog::State s);

// Codec and direction labels of the first audio stream with a non-zero port and a codec;
// "unknown" for what is missing.
struct PrimaryAudio {
  std::string codec;
  std::string direction;
};
PrimaryAudio PrimaryAudioCodec(const sdp::SessionDescription& sd);

// Every payload type of every stream, the first stream that lists one giving its entry.
std::map<uint8_t, store::CodecInfo> BuildPTMap(const sdp::SessionDescription& sd);

// Whether body, parsed as SDP whatever its content type, has a stream with the no-proxy flag;
// false for an empty or unparsable body.
bool SDPHasNoProxy(std::string_view body);

// The four labels every per-call family starts with.
struct CallLabels {
  std::string src_ip;
  std::string dst_ip;
  std::string from_domain;
  std::string to_domain;
};

// Encodes msg as JSON and publishes it on channel; the store's answer is ignored.
template <typename Msg>
void Publish(store::Store& st, std::string_view channel, const Msg& msg) {
  (void)st.Publish(std::stop_token{}, channel, store::ToJSON(msg));
}

class Recorder final : public pipeline::Recorder {
 public:
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Counts msg and, for a call this node owns, advances its dialog at the message's capture
  // time at. transport is "udp" or "tcp"; src_ip and dst_ip are the packet's addresses (empty
  // for TCP). Errors of the store's GetDialog, ClaimDialog and SetDialog are returned; the
  // message stays counted. A message without a Call-ID is counted and nothing more.
  base::Status Record(const sipmsg::Message& msg, std::string_view transport,
                      std::string_view src_ip, std::string_view dst_ip,
                      base::TimePoint at) override;

  // Hands one RTP packet to the correlator when the RTP collector is on. No allocation.
  void RecordRTP(std::span<const uint8_t> payload, const rtp::MediaAddr& dst, int64_t capture_ns,
                 const rtp::Header& h) override;

  // Evicts calls the store dropped as older than cutoff, owned calls idle since before it and
  // owned calls not answered yet idle since before early_cutoff, then lets the correlator flush
  // its idle trackers.
  void Flush(base::TimePoint cutoff, base::TimePoint early_cutoff) override;

  // The media state belongs to the packet thread between these (see pipeline::Recorder).
  void AttachPacketThread() override;
  void Poll() override;
  void DetachPacketThread() override;

  // The subscription loop: until stop fires (or a queue closes), hands what arrives on the
  // three channels to the correlator, taking a ready queue at random so none starves.
  void Run(std::stop_token stop);

 private:
  friend std::unique_ptr<Recorder> NewRecorder(metrics::Metrics& m, store::Store& st,
                                               std::string node_id,
                                               const std::vector<RecorderOption>& opts);
  friend RecorderOption WithDialogTTL(std::chrono::nanoseconds ttl);
  friend RecorderOption WithClock(const base::Clock& clock);
  friend RecorderOption WithMaxCalls(uint64_t max_calls);
  friend RecorderOption WithInlineDelivery();

  struct CallMeta {
    CallLabels labels;  // of the INVITE that made this node the owner
    base::TimePoint last_activity;
    bool no_proxy = false;
    bool answered = false;
  };

  // What EnsureOwned found: not ours, ours, or ours as a new attempt of a Call-ID whose earlier
  // attempt failed (its dialog starts afresh).
  enum class Ownership { kNotOwned, kOwned, kNewAttempt };

  // The three subscriber queues, in the order ports:new, call:state, call:ended (a queue is
  // null when its subscription failed).
  struct Subscriptions {
    std::shared_ptr<store::PayloadChannel> ports_new;
    std::shared_ptr<store::PayloadChannel> call_state;
    std::shared_ptr<store::PayloadChannel> call_ended;
  };

  Recorder(metrics::Metrics& m, store::Store& st, std::string node_id);

  // Counts an SDP body under the message's labels; when call is given, also registers and
  // announces its media addresses under those call labels, as the caller's SDP or the callee's.
  void HandleSDP(const sipmsg::Message& msg, const CallLabels& labels, bool is_request,
                 const CallLabels* call, bool by_caller);
  // The labels of the call's initial INVITE as far as this node can tell (see recorder.cpp).
  CallLabels CallLabelsFor(const sipmsg::Message& msg, const CallLabels& labels,
                           const dialog::Dialog* stored);
  // Whether the call table is full for a call not in it; counts the refusal and warns (at most
  // once a minute by the messages' clock) when so.
  bool RefuseNewCall(const std::string& call_id, base::TimePoint at);
  base::Result<Ownership> EnsureOwned(const sipmsg::Message& msg, const dialog::Dialog* stored,
                                      const CallLabels& labels, base::TimePoint at);
  base::Status AdvanceOwned(const sipmsg::Message& msg, const dialog::Dialog* stored,
                            base::TimePoint at);
  void TerminateCall(const std::string& call_id, const dialog::Dialog& d, int64_t final_status);
  // Called without mu_, for a call already taken out of the tables.
  void EvictOwned(const std::string& call_id, const std::vector<std::string>& addrs,
                  dialog::State state, const CallMeta& meta);
  void EmitOutcome(const dialog::Dialog& d, const CallLabels& l, int64_t final_status);
  void UpdateNoProxy(const std::string& call_id, const sdp::SessionDescription& sd);
  // Lets the correlator observe the call's media; when the call should have had media and none
  // was observed, counts a no-media call under l (on the thread that applies the finalize).
  void FinalizeMedia(const std::string& call_id, bool expect_media, const CallLabels& l);

  // Publishes msg on channel or, with inline delivery, hands it to the correlator itself.
  template <typename Msg>
  void Announce(std::string_view channel, const Msg& msg);
  void Deliver(const store::PortsNewMsg& msg);
  void Deliver(const store::CallStateMsg& msg);
  void Deliver(const store::CallEndedMsg& msg);

  Subscriptions Subscribe(std::stop_token stop);
  // Hands one payload of the given queue to the correlator.
  void Dispatch(const std::shared_ptr<store::PayloadChannel>& from, const store::Payload& p,
                const Subscriptions& subs);

  // Constant after construction.
  metrics::Metrics& m_;
  store::Store& st_;
  const std::string node_id_;
  std::chrono::nanoseconds dialog_ttl_{std::chrono::minutes(5)};
  const base::Clock* clock_;
  bool inline_delivery_ = false;
  uint64_t max_calls_ = kDefaultMaxCalls;

  std::mutex mu_;
  // Guarded by mu_. The calls this node owns: filled at a successful claim, emptied when the
  // call ends or is evicted.
  std::unordered_map<std::string, CallMeta> call_metas_;
  // Guarded by mu_. When the last table-full warning was logged.
  std::optional<base::TimePoint> last_full_warning_;

  std::unique_ptr<RTPCorrelator> corr_;
};

// Builds a recorder over m and st for node_id: options in order, then the correlator (with the
// RTP collector of m and the mute hook).
std::unique_ptr<Recorder> NewRecorder(metrics::Metrics& m, store::Store& st, std::string node_id,
                                      const std::vector<RecorderOption>& opts = {});

}  // namespace tavrel::calls
