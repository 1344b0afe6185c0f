// Recorder: turns parsed SIP messages into the SIP metrics and drives each call's dialog.
//
// For every SIP message it counts the request or response, counts and interprets an SDP body
// (mapping and announcing the call's media addresses), decides through the store's claim
// whether this node owns the call and, for an owned call, advances and stores the dialog,
// publishes its state changes and, when the call ends, counts its outcome and timings. Flush
// evicts idle calls; RecordRTP forwards RTP to the correlator, which the recorder creates and
// owns; Run feeds the correlator with the cluster messages of the three pub/sub channels.
//
// The messages of one call are processed one at a time, in the order Record received them: a
// message that arrives while an earlier one of its call is still being processed (on another
// thread, or waiting for a store reply) waits with the call and is processed after it.
//
// With a store worker (WithStoreWorker), Record never waits on the store: the reads a message
// needs (the stored dialog, the claim) go to the worker and the message continues on the
// worker's thread when the reply comes; writes and publishes are handed over and not awaited.
// An owned call's dialog is then kept in memory, so its messages need no read at all. Without
// a worker every store operation runs at once on the calling thread.
//
// Store failures are counted in tavrel_store_errors_total{op} and logged at WARN at most once
// per interval; a worker whose queue is full refuses the operation, which counts as a failure.
//
// Ownership: the recorder borrows the Metrics and the Store (both outlive it) and owns the
// correlator and the store worker (stopped first when the recorder goes, after it has run what
// was queued). Thread-safety: Record may run on the packet thread and the SIP-over-TCP
// thread at once, RecordRTP on the packet thread, Flush on the maintenance thread, Run on its
// own thread and store replies on the worker's thread. mu_ guards call_metas_, label_sets_ and
// turns_ only, echo_mu_ the echoes of own announcements (never both at once); the store, the
// worker, the correlator and the metric families lock for themselves. mu_ is never held across a
// store call, a submission to the worker or a call into the correlator, so a slow store delays
// only the thread that waits on it.
#pragma once

#include <atomic>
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

#include "base/block_map.h"
#include "base/clock.h"
#include "base/error.h"
#include "callrecords/record.h"
#include "calls/call_labels.h"
#include "dialog/dialog.h"
#include "metrics/metrics.h"
#include "pipeline/recorder.h"
#include "sdp/sdp.h"
#include "sipmsg/message.h"
#include "store/store.h"
#include "store/worker.h"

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

// Store operations go to a store worker of the recorder's own (its queue holds capacity
// operations) instead of running on the recording thread.
RecorderOption WithStoreWorker(size_t capacity);

// IPv6 media: SDP addresses that are IPv6 literals are announced in canonical text, IPv4-mapped
// ones as their IPv4 endpoint (sdp::MediaAddress). Without it they are taken as written.
RecorderOption WithIPv6();

// Every call this node counts is handed to sink as a call record when it ends or is evicted
// (with its media figures once the correlator has finalised them). sink must outlive the
// recorder; its Write is called on the thread that ends the call or applies the finalise.
RecorderOption WithCallRecords(callrecords::Sink& sink);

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

  // Waits until the store operations handed to the worker so far (and those their replies led
  // to) have run; returns at once without a worker.
  void DrainStore();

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
  friend RecorderOption WithStoreWorker(size_t capacity);
  friend RecorderOption WithIPv6();
  friend RecorderOption WithCallRecords(callrecords::Sink& sink);

  struct CallMeta {
    // Of the INVITE that made this node the owner; shared by the calls with the same labels.
    std::shared_ptr<const CallLabels> labels;
    base::TimePoint last_activity;
    base::TimePoint started;  // capture time of that INVITE
    // The dialog's ringing and answer instants as last advanced (zero: not reached), for the
    // record of a call that is evicted.
    base::TimePoint ringing_at;
    base::TimePoint answer_at;
    bool no_proxy = false;
    bool answered = false;
    // With a store worker: the call's dialog as this node last stored it (only the owner
    // writes it, so it is the stored one without a read).
    std::unique_ptr<dialog::Dialog> dialog;
  };

  // By Call-ID; each call's meta in one block, its Call-ID shared with the store's and the
  // correlator's.
  using CallMetas = base::BlockMap<CallMeta>;

  // One message on its way through the steps of Record. msg points at the caller's message
  // until the work has to outlive the call to Record; Keep then copies it into owned.
  struct Work {
    const sipmsg::Message* msg = nullptr;
    std::unique_ptr<sipmsg::Message> owned;
    // The message's Call-ID as the tables that keep the call share it; made when first asked.
    base::SharedText call_id;
    CallLabels labels;
    base::TimePoint at;
    bool has_sdp = false;
    // Set once the SDP body was parsed: whether a stream is marked no-proxy (a claim needs it,
    // and the body is parsed once).
    std::optional<bool> sdp_no_proxy;
    // The stored dialog the message was read against, kept across a claim's round trip.
    std::optional<dialog::Dialog> stored;
    base::Status status;  // the first store failure of the message
    const base::SharedText& CallID();
    void Keep();
  };
  using WorkPtr = std::shared_ptr<Work>;

  // The messages of a call that wait for its turn (the call's entry in turns_ exists while one
  // of its messages is being processed) and the store operation the call waits for.
  struct Turn {
    std::vector<std::unique_ptr<Work>> waiting;
    store::Op::Kind waits_for = store::Op::Kind::kGetDialog;
  };

  // The three subscriber queues, in the order ports:new, call:state, call:ended (a queue is
  // null when its subscription failed).
  struct Subscriptions {
    std::shared_ptr<store::PayloadChannel> ports_new;
    std::shared_ptr<store::PayloadChannel> call_state;
    std::shared_ptr<store::PayloadChannel> call_ended;
  };

  Recorder(metrics::Metrics& m, store::Store& st, std::string node_id);

  // The steps of a message, in order. Each returns true when the message is done, false when
  // it went on to the store worker, whose reply carries it on (and then the call's turn).
  // Takes the call's turn, or queues the work behind the call's earlier messages (false).
  bool TakeTurn(Work& w);
  bool Step(Work& w);
  bool AfterRead(Work& w, const base::Result<std::optional<dialog::Dialog>>& stored);
  bool Claim(Work& w, const dialog::Dialog* known);
  bool AfterClaim(Work& w, const dialog::Dialog* known, bool claimed);
  bool AdvanceOwned(Work& w, const dialog::Dialog* stored);
  // Processes the call's waiting messages until none is left (the turn ends) or one goes to
  // the worker.
  void Drive(const std::string& call_id);
  // Hands op to the worker, with then as its done (reply counted on failure); false, with the
  // failure counted, when the worker refuses it.
  bool Submit(store::Op op, std::function<void(store::Op&)> then = {});
  // Submits op on behalf of w, which is kept (its message copied) until then receives it with
  // the reply; false, with w left in place, when the worker refuses op.
  bool Await(Work& w, store::Op op, std::function<void(Work&, store::Op&)> then);
  // Records which store operation the call's turn waits for (what its backlog counts against).
  void SetWaitsFor(const std::string& call_id, store::Op::Kind op);
  // Counts a failed store operation and logs it, at most once per interval.
  void StoreFailed(store::Op::Kind op, const base::Error& e);

  // Counts an SDP body under the message's labels; when call is given, also registers and
  // announces its media addresses under those call labels, as the caller's SDP or the callee's.
  // Whether the body parsed and marks a stream no-proxy. call_id is msg's, made to be shared
  // (unused without call).
  bool HandleSDP(const sipmsg::Message& msg, const CallLabels& labels, bool is_request,
                 const CallLabels* call, const base::SharedText& call_id, bool by_caller);
  // The labels of the call's initial INVITE as far as this node can tell (see recorder.cpp).
  CallLabels CallLabelsFor(const sipmsg::Message& msg, const CallLabels& labels,
                           const dialog::Dialog* stored);
  // Whether the call table is full for a call not in it; counts the refusal and warns (at most
  // once a minute by the messages' clock) when so.
  bool RefuseNewCall(const std::string& call_id, base::TimePoint at);
  // Ends a call taken out of the tables: lowers the gauge, observes its end and counts its
  // outcome last (see recorder.cpp).
  void TerminateCall(const std::string& call_id, const dialog::Dialog& d, int64_t final_status);
  // Called without mu_, for a call already taken out of the tables.
  void EvictOwned(const std::string& call_id, const std::vector<std::string>& addrs,
                  dialog::State state, const CallMeta& meta);
  // What a call's end observes besides its outcome count: failures, timings, and the series
  // of rare media faults at 0.
  void EmitOutcome(const dialog::Dialog& d, const CallLabels& l, int64_t final_status);
  // The media side of a call's end: its figures observed (FinalizeMedia), its record written,
  // its addresses released.
  void EndMedia(const std::string& call_id, bool expect_media, const CallLabels& l,
                std::optional<callrecords::CallRecord> rec);
  // A stream of the call's SDP is marked no-proxy: its media is not expected here.
  void MarkNoProxy(const std::string& call_id);
  // Lets the correlator observe the call's media; when the call should have had media and none
  // was observed, counts a no-media call under l (on the thread that applies the finalize).
  // rec, when given, receives the media figures and goes to the call records there.
  void FinalizeMedia(const std::string& call_id, bool expect_media, const CallLabels& l,
                     std::optional<callrecords::CallRecord> rec = std::nullopt);

  // Publishes msg on channel or, with inline delivery, hands it to the correlator itself.
  template <typename Msg>
  void Announce(std::string_view channel, Msg msg);
  void Deliver(store::PortsNewMsg&& msg);
  void Deliver(store::CallStateMsg&& msg);
  void Deliver(store::CallEndedMsg&& msg);

  // This node's own announcements, delivered at once with a store worker: their echoes from
  // the subscription are expected (by hash of the payload) and skipped once each.
  static uint64_t PayloadHash(std::string_view payload);
  void ExpectEcho(uint64_t h);
  void ForgetEcho(uint64_t h);
  bool TakeEcho(std::string_view payload);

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
  size_t worker_capacity_ = 0;  // 0: no worker
  bool ipv6_ = false;
  callrecords::Sink* records_ = nullptr;  // none: no call records
  uint64_t max_calls_ = kDefaultMaxCalls;

  std::mutex mu_;
  // Guarded by mu_. The calls this node owns: filled at a successful claim, emptied when the
  // call ends or is evicted.
  CallMetas call_metas_;
  // Guarded by mu_. The label sets of call_metas_, swept at Flush.
  LabelSets label_sets_;
  // Guarded by mu_. When the last table-full warning was logged.
  std::optional<base::TimePoint> last_full_warning_;
  // Guarded by mu_. The calls with a message in progress, and what waits behind it.
  std::unordered_map<std::string, Turn> turns_;
  // Guarded by mu_. The entry of the last call whose turn ended, empty and reused for the next
  // one: a message then allocates no entry (node and key buffer) of its own.
  std::unordered_map<std::string, Turn>::node_type spare_turn_;

  std::atomic<int64_t> last_store_warn_ns_{0};

  std::mutex echo_mu_;  // guards echoes_ only; never held with mu_
  std::unordered_map<uint64_t, uint32_t> echoes_;

  std::unique_ptr<RTPCorrelator> corr_;
  // Declared last: its replies call into everything above, so it stops first.
  std::unique_ptr<store::Worker> worker_;
};

// Builds a recorder over m and st for node_id: options in order, then the correlator (with the
// RTP collector of m and the mute hook).
std::unique_ptr<Recorder> NewRecorder(metrics::Metrics& m, store::Store& st, std::string node_id,
                                      const std::vector<RecorderOption>& opts = {});

}  // namespace tavrel::calls
