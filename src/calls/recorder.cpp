#include "calls/recorder.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <utility>

#include "base/channel.h"
#include "base/log.h"
#include "call_record.h"
#include "correlator.h"
#include "normalize/normalize.h"

namespace tavrel::calls {

namespace {

namespace log = base::log;

// Messages a call keeps waiting behind a store operation that has not come back.
constexpr size_t kMaxWaiting = 256;
// Own announcements whose echo from the store has not come back yet, at most.
constexpr size_t kMaxPendingEchoes = 65536;
// The store's failures are logged at most this often (they are all counted).
constexpr std::chrono::seconds kStoreWarnInterval{10};

bool ContainsSDP(std::string_view content_type) {
  static constexpr std::string_view kNeedle = "sdp";
  auto it =
      std::search(content_type.begin(), content_type.end(), kNeedle.begin(), kNeedle.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != content_type.end();
}

bool IsAudioWithPort(const sdp::MediaStream& s) {
  return s.type == "audio" && s.port != 0;
}

// Whole seconds plus the nanosecond remainder, in double precision.
double Seconds(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  // The integer division is the point: whole seconds stay exact before the remainder is added.
  return static_cast<double>(ns / 1'000'000'000) +  // NOLINT(bugprone-integer-division)
         static_cast<double>(ns % 1'000'000'000) / 1e9;
}

void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, stop, [] { return false; });
}

}  // namespace

// ---- Free functions ------------------------------------------------------------------------

std::string_view StatusClass(int64_t code) {
  if (code < 200) return "1xx";
  if (code < 300) return "2xx";
  if (code < 400) return "3xx";
  if (code < 500) return "4xx";
  if (code < 600) return "5xx";
  return "6xx";
}

std::string_view OutcomeLabel(dialog::State s) {
  switch (s) {
    case dialog::kStateTerminated:
      return "answered";
    case dialog::kStateFailed:
      return "failed";
    case dialog::kStateCanceled:
      return "canceled";
    default:
      return "unknown";
  }
}

PrimaryAudio PrimaryAudioCodec(const sdp::SessionDescription& sd) {
  for (const auto& s : sd.streams) {
    if (!IsAudioWithPort(s) || s.codecs.empty()) continue;
    return PrimaryAudio{s.codecs.front().name, s.direction.empty() ? "unknown" : s.direction};
  }
  return PrimaryAudio{"unknown", "unknown"};
}

std::map<uint8_t, store::CodecInfo> BuildPTMap(const sdp::SessionDescription& sd) {
  std::map<uint8_t, store::CodecInfo> pt;
  for (const auto& s : sd.streams) {
    for (const auto& c : s.codecs)
      pt.try_emplace(c.payload_type, store::CodecInfo{c.name, c.clock_rate});
  }
  return pt;
}

bool AnyNoProxy(const sdp::SessionDescription& sd) {
  return std::any_of(sd.streams.begin(), sd.streams.end(),
                     [](const sdp::MediaStream& s) { return s.no_proxy; });
}

bool SDPHasNoProxy(std::string_view body) {
  if (body.empty()) return false;
  auto sd = sdp::Parse(body);
  return sd && AnyNoProxy(*sd);
}

// ---- Construction --------------------------------------------------------------------------

RecorderOption WithDialogTTL(std::chrono::nanoseconds ttl) {
  return [ttl](Recorder& r) { r.dialog_ttl_ = ttl; };
}

RecorderOption WithClock(const base::Clock& clock) {
  return [&clock](Recorder& r) { r.clock_ = &clock; };
}

RecorderOption WithMaxCalls(uint64_t max_calls) {
  return [max_calls](Recorder& r) { r.max_calls_ = max_calls; };
}

RecorderOption WithInlineDelivery() {
  return [](Recorder& r) { r.inline_delivery_ = true; };
}

RecorderOption WithStoreWorker(size_t capacity) {
  return [capacity](Recorder& r) { r.worker_capacity_ = capacity; };
}

RecorderOption WithIPv6() {
  return [](Recorder& r) { r.ipv6_ = true; };
}

RecorderOption WithCallRecords(callrecords::Sink& sink) {
  return [&sink](Recorder& r) { r.records_ = &sink; };
}

Recorder::Recorder(metrics::Metrics& m, store::Store& st, std::string node_id)
    : m_(m), st_(st), node_id_(std::move(node_id)), clock_(&base::SystemClock()) {}

Recorder::~Recorder() {
  if (worker_) worker_->Stop();
}

void Recorder::DrainStore() {
  if (worker_) worker_->Drain();
}

std::unique_ptr<Recorder> NewRecorder(metrics::Metrics& m, store::Store& st, std::string node_id,
                                      const std::vector<RecorderOption>& opts) {
  std::unique_ptr<Recorder> r(new Recorder(m, st, std::move(node_id)));
  for (auto& o : opts) o(*r);
  // Bounded, the drop counter is there from the start.
  if (r->max_calls_ > 0) m.SIP().calls_dropped.Export();
  r->corr_ = NewRTPCorrelator(m.RTP(), *r->clock_);
  if (r->worker_capacity_ > 0)
    r->worker_ = std::make_unique<store::Worker>(st, r->worker_capacity_);
  return r;
}

// ---- SIP -----------------------------------------------------------------------------------

namespace {

// The INVITE that starts a call: a dialog-creating request, so without a To tag. An INVITE with
// a To tag belongs to a dialog already running (a capture that began mid-call).
bool IsInitialInvite(const sipmsg::Message& m) {
  return m.kind == sipmsg::kKindRequest && m.method == "INVITE" && m.to_tag.empty();
}

// After a final failure the caller may try again with the same Call-ID and a higher CSeq
// (failover to another route): a call attempt of its own. A retransmission of the failed INVITE
// carries the same CSeq and is not.
bool IsNewAttempt(const dialog::Dialog& stored, const sipmsg::Message& m) {
  return (stored.state == dialog::kStateFailed || stored.state == dialog::kStateCanceled) &&
         m.cseq_num > stored.invite_cseq;
}

// Whether the message's From party created the dialog. Without a dialog, the common case: the
// caller's requests and the answers to them.
bool FromTheCaller(const sipmsg::Message& m, const dialog::Dialog* stored) {
  return stored == nullptr || m.from_tag == stored->from_tag;
}

// Whether the message travels from the caller to the callee: a request of the party that
// created the dialog, or a response to the other party.
bool FromCallerSide(const sipmsg::Message& m, const dialog::Dialog* stored) {
  const bool is_request = m.kind == sipmsg::kKindRequest;
  return IsInitialInvite(m) || is_request == FromTheCaller(m, stored);
}

// The direction of the primary audio stream, a 0.0.0.0 connection address (the older way to
// hold a call) read as "inactive".
std::string PrimaryAudioDirection(const sdp::SessionDescription& sd) {
  for (const auto& s : sd.streams) {
    if (!IsAudioWithPort(s) || s.codecs.empty()) continue;
    return s.addr == "0.0.0.0" ? "inactive" : s.direction;
  }
  return "";
}

// The claim of a later attempt: the Call-ID plus its CSeq, after a space, which a Call-ID
// cannot hold, so it never meets another call's claim; every node derives the same key.
std::string AttemptClaimKey(const sipmsg::Message& m) {
  return m.call_id + " " + std::to_string(m.cseq_num);
}

}  // namespace

base::Status Recorder::Record(const sipmsg::Message& msg, std::string_view transport,
                              std::string_view src_ip, std::string_view dst_ip,
                              base::TimePoint at) {
  if (!m_.SIPEnabled()) return {};

  const CallLabels labels{std::string(src_ip), std::string(dst_ip), normalize::Host(msg.from.host),
                          normalize::Host(msg.to.host)};
  const bool is_request = msg.kind == sipmsg::kKindRequest;

  if (is_request) {
    m_.SIP()
        .messages
        .With(labels.src_ip, labels.dst_ip, labels.from_domain, labels.to_domain, msg.method,
              transport)
        .Increment();
  } else {
    m_.SIP()
        .responses
        .With(labels.src_ip, labels.dst_ip, labels.from_domain, labels.to_domain,
              StatusClass(msg.status_code), msg.cseq_method, transport)
        .Increment();
  }

  const bool has_sdp = ContainsSDP(msg.content_type) && !msg.body.empty();
  // Without a Call-ID there is no call to attach the message to.
  if (msg.call_id.empty()) {
    if (has_sdp) HandleSDP(msg, labels, is_request, nullptr, {}, false);
    return {};
  }

  Work w{&msg, nullptr, {}, labels, at, has_sdp, std::nullopt, std::nullopt, {}};
  if (!TakeTurn(w)) return {};
  if (!Step(w)) return {};
  base::Status status = std::move(w.status);
  Drive(msg.call_id);
  return status;
}

const base::SharedText& Recorder::Work::CallID() {
  if (call_id.empty()) call_id = msg->call_id;
  return call_id;
}

void Recorder::Work::Keep() {
  if (owned) return;
  owned = std::make_unique<sipmsg::Message>(*msg);
  msg = owned.get();
}

bool Recorder::TakeTurn(Work& w) {
  std::lock_guard lk(mu_);
  auto it = turns_.end();
  if (spare_turn_.empty()) {
    auto [at, fresh] = turns_.try_emplace(w.msg->call_id);
    if (fresh) return true;
    it = at;
  } else {
    spare_turn_.key() = w.msg->call_id;
    auto put = turns_.insert(std::move(spare_turn_));
    if (put.inserted) return true;
    spare_turn_ = std::move(put.node);
    it = put.position;
  }
  Turn& turn = it->second;
  // A call stuck behind a store that does not answer keeps a bounded backlog.
  if (turn.waiting.size() >= kMaxWaiting) {
    m_.StoreErrors().With(store::OpName(turn.waits_for)).Increment();
    return false;
  }
  w.Keep();
  turn.waiting.push_back(std::make_unique<Work>(std::move(w)));
  return false;
}

void Recorder::Drive(const std::string& call_id) {
  for (;;) {
    std::unique_ptr<Work> next;
    {
      std::lock_guard lk(mu_);
      auto it = turns_.find(call_id);
      if (it == turns_.end()) return;
      if (it->second.waiting.empty()) {
        spare_turn_ = turns_.extract(it);
        spare_turn_.mapped() = Turn{};
        return;
      }
      next = std::move(it->second.waiting.front());
      it->second.waiting.erase(it->second.waiting.begin());
    }
    if (!Step(*next)) return;
  }
}

bool Recorder::Submit(store::Op op, std::function<void(store::Op&)> then) {
  const store::Op::Kind kind = op.kind;
  // The read of the stored dialog is what starts a message's handling; the rest continues one.
  const bool new_work = kind == store::Op::Kind::kGetDialog;
  op.done = [this, then = std::move(then)](store::Op& o) {
    if (!o.status) StoreFailed(o.kind, o.status.error());
    if (then) then(o);
  };
  if (worker_->Submit(std::move(op), new_work)) return true;
  StoreFailed(kind, base::Error("store queue full"));
  return false;
}

void Recorder::StoreFailed(store::Op::Kind op, const base::Error& e) {
  m_.StoreErrors().With(store::OpName(op)).Increment();
  const int64_t now = base::ToUnixNanos(base::SystemClock().Now());
  int64_t last = last_store_warn_ns_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(kStoreWarnInterval).count()) return;
  if (!last_store_warn_ns_.compare_exchange_strong(last, now)) return;
  log::Warn("store operation failed", {{"op", store::OpName(op)}, {"err", e}});
}

// Reads the stored dialog the message is judged against: the owner's own copy when the worker
// keeps one, else the store's.
bool Recorder::Step(Work& w) {
  const std::string& call_id = w.msg->call_id;
  if (worker_ == nullptr) return AfterRead(w, st_.GetDialog(call_id));
  {
    std::unique_lock lk(mu_);
    if (const CallMeta* meta = call_metas_.Find(call_id); meta != nullptr && meta->dialog) {
      std::optional<dialog::Dialog> own(*meta->dialog);
      lk.unlock();
      return AfterRead(w, own);
    }
  }
  store::Op op;
  op.kind = store::Op::Kind::kGetDialog;
  op.key = call_id;
  return !Await(w, std::move(op), [this](Work& work, store::Op& o) {
    base::Result<std::optional<dialog::Dialog>> stored =
        o.status ? base::Result<std::optional<dialog::Dialog>>(std::move(o.dialog))
                 : base::Fail(o.status.error());
    if (AfterRead(work, stored)) Drive(work.msg->call_id);
  });
}

bool Recorder::Await(Work& w, store::Op op, std::function<void(Work&, store::Op&)> then) {
  w.Keep();
  auto work = std::make_shared<Work>(std::move(w));
  SetWaitsFor(work->msg->call_id, op.kind);
  const bool queued =
      Submit(std::move(op), [work, then = std::move(then)](store::Op& o) { then(*work, o); });
  if (!queued) w = std::move(*work);
  return queued;
}

void Recorder::SetWaitsFor(const std::string& call_id, store::Op::Kind op) {
  std::lock_guard lk(mu_);
  if (auto it = turns_.find(call_id); it != turns_.end()) it->second.waits_for = op;
}

bool Recorder::AfterRead(Work& w, const base::Result<std::optional<dialog::Dialog>>& stored) {
  const sipmsg::Message& msg = *w.msg;
  const dialog::Dialog* known = stored && *stored ? &**stored : nullptr;
  if (stored && IsInitialInvite(msg) && (known == nullptr || IsNewAttempt(*known, msg)) &&
      RefuseNewCall(msg.call_id, w.at)) {
    // Not tracked, and its media not mapped either: calls past the bound leave nothing behind.
    if (w.has_sdp) HandleSDP(msg, w.labels, msg.kind == sipmsg::kKindRequest, nullptr, {}, false);
    return true;
  }
  if (w.has_sdp) {
    const CallLabels call = CallLabelsFor(msg, w.labels, known);
    w.sdp_no_proxy = HandleSDP(msg, w.labels, msg.kind == sipmsg::kKindRequest, &call, w.CallID(),
                               FromCallerSide(msg, known));
  }
  if (!stored) {
    if (worker_ == nullptr) StoreFailed(store::Op::Kind::kGetDialog, stored.error());
    w.status = base::Fail(stored.error());
    return true;
  }
  return Claim(w, known);
}

// Decides whether this node owns the call, claiming it for an initial INVITE of a call nobody
// stored yet (or a new attempt after a failed one).
bool Recorder::Claim(Work& w, const dialog::Dialog* known) {
  const sipmsg::Message& msg = *w.msg;
  const bool may_claim = IsInitialInvite(msg) && (known == nullptr || IsNewAttempt(*known, msg));
  bool owned = false;
  {
    std::lock_guard lk(mu_);
    owned = call_metas_.Contains(msg.call_id);
  }
  // Owned already (a copy of the INVITE, or one whose dialog could not be stored): claims are
  // idempotent, so asking again would only count the call twice.
  if (!may_claim || (owned && known == nullptr)) return owned ? AdvanceOwned(w, known) : true;

  const base::SharedText key = known == nullptr ? w.CallID() : AttemptClaimKey(msg);
  if (worker_ == nullptr) {
    auto claimed = st_.ClaimDialog(key, node_id_, dialog_ttl_);
    if (!claimed) {
      StoreFailed(store::Op::Kind::kClaimDialog, claimed.error());
      w.status = base::Fail(claimed.error());
      return true;
    }
    return AfterClaim(w, known, *claimed);
  }
  if (known != nullptr) w.stored = *known;
  store::Op op;
  op.kind = store::Op::Kind::kClaimDialog;
  op.key = key.View();
  op.value = node_id_;
  op.ttl = dialog_ttl_;
  return !Await(w, std::move(op), [this](Work& work, store::Op& o) {
    const dialog::Dialog* k = work.stored ? &*work.stored : nullptr;
    if (o.status) {
      if (!AfterClaim(work, k, o.claimed)) return;
    } else {
      work.status = base::Fail(o.status.error());
    }
    Drive(work.msg->call_id);
  });
}

bool Recorder::AfterClaim(Work& w, const dialog::Dialog* known, bool claimed) {
  if (!claimed) return true;
  const sipmsg::Message& msg = *w.msg;
  const bool no_proxy = w.sdp_no_proxy ? *w.sdp_no_proxy : SDPHasNoProxy(msg.body);
  {
    std::lock_guard lk(mu_);
    // Another thread may have claimed the same call in the meantime: one count only.
    const bool made =
        call_metas_
            .TryEmplaceShared(
                w.CallID(),
                CallMeta{label_sets_.Share(w.labels), w.at, w.at, {}, {}, no_proxy, false, nullptr})
            .second;
    if (!made) return AdvanceOwned(w, known);
  }
  const CallLabels& l = w.labels;
  m_.SIP().active_calls.With(l.src_ip, l.dst_ip, l.from_domain, l.to_domain).Increment();
  // The claim was of a call nobody stored or of a new attempt, whose dialog starts afresh.
  return AdvanceOwned(w, nullptr);
}

bool Recorder::AdvanceOwned(Work& w, const dialog::Dialog* stored) {
  const sipmsg::Message& msg = *w.msg;
  const base::TimePoint at = w.at;
  const bool was_ended = stored != nullptr && dialog::IsEnded(stored->state);
  const dialog::State before = stored != nullptr ? stored->state : dialog::kStateCalling;

  dialog::Dialog updated = dialog::Advance(stored, msg, at);
  if (worker_ == nullptr) {
    if (auto s = st_.SetDialog(updated, dialog_ttl_); !s) {
      StoreFailed(store::Op::Kind::kSetDialog, s.error());
      w.status = s;
      return true;
    }
  } else {
    store::Op op;
    op.kind = store::Op::Kind::kSetDialog;
    op.dialog = updated;
    op.ttl = dialog_ttl_;
    Submit(std::move(op));
  }

  if (stored == nullptr || updated.state != before) {
    Announce(store::kChannelCallState,
             store::CallStateMsg{w.CallID(), std::string(dialog::String(updated.state)),
                                 base::ToUnixNanos(at)});
  }
  {
    std::lock_guard lk(mu_);
    if (CallMeta* meta = call_metas_.Find(msg.call_id)) {
      meta->last_activity = at;
      meta->answered = updated.answer_at != base::TimePoint{};
      meta->ringing_at = updated.ringing_at;
      meta->answer_at = updated.answer_at;
      if (worker_ != nullptr) meta->dialog = std::make_unique<dialog::Dialog>(updated);
    }
  }
  if (dialog::IsEnded(updated.state) && !was_ended) {
    TerminateCall(msg.call_id, updated, msg.status_code);
  }
  return true;
}

// Media of a call is reported under the labels of its initial INVITE, whichever message
// announced it, so that quality joins with the call counts. The owner knows them; another node
// takes them from the INVITE itself, or from the stored dialog (the INVITE's From and To hosts)
// and the message's direction: a message travels from caller to callee when it is a request of
// the party that created the dialog or a response to the other party.
CallLabels Recorder::CallLabelsFor(const sipmsg::Message& msg, const CallLabels& labels,
                                   const dialog::Dialog* stored) {
  {
    std::lock_guard lk(mu_);
    if (const CallMeta* meta = call_metas_.Find(msg.call_id)) return *meta->labels;
  }
  if (IsInitialInvite(msg)) return labels;
  const bool forward = FromCallerSide(msg, stored);
  CallLabels call{forward ? labels.src_ip : labels.dst_ip, forward ? labels.dst_ip : labels.src_ip,
                  labels.from_domain, labels.to_domain};
  if (stored != nullptr && stored->invite_at != base::TimePoint{}) {
    call.from_domain = normalize::Host(stored->from_host);
    call.to_domain = normalize::Host(stored->to_host);
  } else if (!FromTheCaller(msg, stored)) {
    std::swap(call.from_domain, call.to_domain);
  }
  return call;
}

bool Recorder::HandleSDP(const sipmsg::Message& msg, const CallLabels& labels, bool is_request,
                         const CallLabels* call, const base::SharedText& call_id, bool by_caller) {
  auto sd = sdp::Parse(msg.body);
  if (!sd) return false;
  const bool no_proxy = AnyNoProxy(*sd);

  const PrimaryAudio primary = PrimaryAudioCodec(*sd);
  m_.SIP()
      .sdp_messages
      .With(labels.src_ip, labels.dst_ip, labels.from_domain, labels.to_domain, primary.codec,
            primary.direction, is_request ? "offer" : "answer")
      .Increment();
  if (call == nullptr) return no_proxy;

  auto pt_map = BuildPTMap(*sd);
  if (no_proxy) MarkNoProxy(msg.call_id);

  std::vector<std::string> addrs;
  for (const auto& s : sd->streams) {
    if (!IsAudioWithPort(s) || s.addr.empty()) continue;
    std::string addr = sdp::MediaAddress(s.addr, s.port, ipv6_);
    if (worker_ != nullptr) {
      // Announced at once, whether or not the store keeps the mapping: the correlators need it
      // now, and a failure is counted.
      store::Op op;
      op.kind = store::Op::Kind::kSetMediaCallID;
      op.key = addr;
      op.value = msg.call_id;
      op.ttl = dialog_ttl_;
      Submit(std::move(op));
      addrs.push_back(std::move(addr));
    } else if (auto st = st_.SetMediaCallID(addr, call_id, dialog_ttl_)) {
      addrs.push_back(std::move(addr));
    } else {
      StoreFailed(store::Op::Kind::kSetMediaCallID, st.error());
    }
  }
  if (addrs.empty()) return no_proxy;

  store::PortsNewMsg pm;
  pm.call_id = call_id;
  pm.addrs = std::move(addrs);
  pm.ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(dialog_ttl_).count();
  pm.src_ip = call->src_ip;
  pm.dst_ip = call->dst_ip;
  pm.from_domain = call->from_domain;
  pm.to_domain = call->to_domain;
  pm.pt_map = std::move(pt_map);
  pm.side = by_caller ? "caller" : "callee";
  pm.direction = PrimaryAudioDirection(*sd);
  Announce(store::kChannelPortsNew, std::move(pm));
  return no_proxy;
}

void Recorder::MarkNoProxy(const std::string& call_id) {
  std::lock_guard lk(mu_);
  if (CallMeta* meta = call_metas_.Find(call_id)) meta->no_proxy = true;
}

bool Recorder::RefuseNewCall(const std::string& call_id, base::TimePoint at) {
  if (max_calls_ == 0) return false;
  {
    std::lock_guard lk(mu_);
    if (call_metas_.size() < max_calls_ || call_metas_.Contains(call_id)) return false;
    m_.SIP().calls_dropped.Increment();
    if (last_full_warning_ && at - *last_full_warning_ < std::chrono::minutes(1)) return true;
    last_full_warning_ = at;
  }
  log::Warn("call table full, new calls are not tracked",
            {{"max_calls", max_calls_},
             {"dropped_total", static_cast<uint64_t>(m_.SIP().calls_dropped.Value())}});
  return true;
}

void Recorder::TerminateCall(const std::string& call_id, const dialog::Dialog& d,
                             int64_t final_status) {
  CallMeta meta;
  {
    std::lock_guard lk(mu_);
    CallMeta* owned = call_metas_.Find(call_id);
    // Ended or evicted meanwhile by another thread, which already lowered the gauge: counting
    // again would hit the call's series twice.
    if (owned == nullptr) return;
    meta = std::move(*owned);
    call_metas_.Erase(*owned);
  }
  const CallLabels& l = *meta.labels;
  m_.SIP().active_calls.With(l.src_ip, l.dst_ip, l.from_domain, l.to_domain).Decrement();
  EmitOutcome(d, l, final_status);
  std::optional<callrecords::CallRecord> rec;
  if (records_ != nullptr) rec = EndedCallRecord(d, l, meta.started, final_status, node_id_);
  EndMedia(call_id, d.state == dialog::kStateTerminated && !meta.no_proxy, l, std::move(rec));
  // Counted last, so that a scrape which counts the call as ended also shows what its end
  // observed: its timings, and its media quality when the packet thread ends it.
  m_.SIP()
      .calls_total.With(l.src_ip, l.dst_ip, l.from_domain, l.to_domain, OutcomeLabel(d.state))
      .Increment();
}

void Recorder::EndMedia(const std::string& call_id, bool expect_media, const CallLabels& l,
                        std::optional<callrecords::CallRecord> rec) {
  if (!m_.RTPEnabled()) {
    if (rec) records_->Write(std::move(*rec));
    return;
  }
  FinalizeMedia(call_id, expect_media, l, std::move(rec));
  if (worker_ == nullptr) {
    auto addrs = st_.GetMediaAddrsForCall(call_id);
    if (!addrs) StoreFailed(store::Op::Kind::kGetMediaAddrs, addrs.error());
    Announce(store::kChannelCallEnded,
             store::CallEndedMsg{call_id, addrs ? std::move(*addrs) : std::vector<std::string>{}});
    return;
  }
  store::Op op;
  op.kind = store::Op::Kind::kGetMediaAddrs;
  op.key = call_id;
  Submit(std::move(op), [this, call_id](store::Op& o) {
    Announce(store::kChannelCallEnded, store::CallEndedMsg{call_id, std::move(o.addrs)});
  });
}

void Recorder::EmitOutcome(const dialog::Dialog& d, const CallLabels& l, int64_t final_status) {
  const auto& [src, dst, from, to] = std::tie(l.src_ip, l.dst_ip, l.from_domain, l.to_domain);
  if (d.state == dialog::kStateFailed) {
    m_.SIP().call_failures.With(src, dst, from, to, std::to_string(final_status)).Increment();
  }
  // The exemplars name the call, so that a bucket leads to the call records.
  const base::TimePoint now = clock_->Now();
  if (auto pdd = d.PostDialDelay()) {
    m_.SIP().post_dial_delay.With(src, dst, from, to).Observe(Seconds(*pdd), d.call_id, now);
  }
  if (auto st = d.SetupTime()) {
    m_.SIP().setup_time.With(src, dst, from, to).Observe(Seconds(*st), d.call_id, now);
  }
  if (auto dur = d.Duration())
    m_.SIP().call_duration.With(src, dst, from, to).Observe(Seconds(*dur));
  // The counters of rare call faults exist from the first call of their label set on, at 0, so
  // that rates and alerts over them need no fallback for a series that never appeared.
  if (!m_.RTPEnabled()) return;
  m_.RTP().no_media_calls_total.With(src, dst, from, to);
  m_.RTP().one_way_audio_calls_total.With(src, dst, from, to);
  m_.RTP().mute_calls_total.With(src, dst, from, to, "answered");
  m_.RTP().mute_calls_total.With(src, dst, from, to, "pre_answer");
}

void Recorder::FinalizeMedia(const std::string& call_id, bool expect_media, const CallLabels& l,
                             std::optional<callrecords::CallRecord> rec) {
  if (!expect_media && !rec) {
    corr_->Finalize(call_id);
    return;
  }
  corr_->Finalize(call_id, [this, l, expect_media,
                            rec = std::move(rec)](std::optional<callrecords::Media> media) mutable {
    const bool no_media = expect_media && !media;
    if (no_media) {
      m_.RTP()
          .no_media_calls_total.With(l.src_ip, l.dst_ip, l.from_domain, l.to_domain)
          .Increment();
    }
    if (!rec) return;
    rec->media = std::move(media);
    rec->no_media = no_media;
    records_->Write(std::move(*rec));
  });
}

// ---- Eviction ------------------------------------------------------------------------------

void Recorder::Flush(base::TimePoint cutoff, base::TimePoint early_cutoff) {
  auto evicted = st_.EvictOlderThan(cutoff);
  // The victims are taken out of the tables under mu_; their store reads, the correlator and
  // the announcements come after it is released, so a slow store never holds up Record.
  struct Victim {
    std::string call_id;
    CallMeta meta;
    std::optional<store::EvictedEntry> entry;  // set when the store evicted it
  };
  std::vector<Victim> victims;
  {
    std::lock_guard lk(mu_);
    if (evicted) {
      for (auto& e : *evicted) {
        CallMeta* meta = call_metas_.Find(e.call_id);
        if (meta == nullptr) continue;
        if (!dialog::IsEnded(e.state)) {
          victims.push_back({e.call_id, std::move(*meta), std::move(e)});
        }
        call_metas_.Erase(*meta);
      }
    }
    label_sets_.Sweep();
    // A call that was never answered gives up sooner: a request nobody answers for minutes
    // (a scanner's INVITE challenged and never retried) is not a call in progress.
    const base::TimePoint unanswered_cutoff = std::max(cutoff, early_cutoff);
    call_metas_.EraseIf([&](CallMeta& meta) {
      if (!(meta.last_activity < (meta.answered ? cutoff : unanswered_cutoff))) return false;
      victims.push_back({std::string(CallMetas::KeyOf(meta)), std::move(meta), std::nullopt});
      return true;
    });
  }
  for (const Victim& v : victims) {
    if (v.entry) {
      EvictOwned(v.call_id, v.entry->addrs, v.entry->state, v.meta);
      continue;
    }
    // The maintenance thread may wait on the store; the owner's copy of the dialog spares a read.
    auto addrs = st_.GetMediaAddrsForCall(v.call_id);
    if (!addrs) StoreFailed(store::Op::Kind::kGetMediaAddrs, addrs.error());
    dialog::State state = dialog::kStateCalling;
    if (v.meta.dialog) {
      state = v.meta.dialog->state;
    } else if (auto stored = st_.GetDialog(v.call_id); stored && *stored) {
      state = (*stored)->state;
    }
    EvictOwned(v.call_id, addrs ? *addrs : std::vector<std::string>{}, state, v.meta);
  }
  if (m_.RTPEnabled()) corr_->Flush(cutoff);
}

void Recorder::EvictOwned(const std::string& call_id, const std::vector<std::string>& addrs,
                          dialog::State state, const CallMeta& meta) {
  const CallLabels& l = *meta.labels;
  m_.SIP().active_calls.With(l.src_ip, l.dst_ip, l.from_domain, l.to_domain).Decrement();
  std::optional<callrecords::CallRecord> rec;
  if (records_ != nullptr) {
    rec = EvictedCallRecord(call_id, state, l, {meta.started, meta.ringing_at, meta.answer_at},
                            node_id_);
  }
  if (!m_.RTPEnabled()) {
    if (rec) records_->Write(std::move(*rec));
    return;
  }
  FinalizeMedia(call_id, state >= dialog::kStateAnswered && !meta.no_proxy, l, std::move(rec));
  Announce(store::kChannelCallEnded, store::CallEndedMsg{call_id, addrs});
}

// ---- RTP and the subscription loop ---------------------------------------------------------

void Recorder::RecordRTP(std::span<const uint8_t> payload, const rtp::MediaAddr& dst,
                         int64_t capture_ns, const rtp::Header& h) {
  if (m_.RTPEnabled()) corr_->Record(payload, dst, capture_ns, h);
}

void Recorder::AttachPacketThread() {
  corr_->AttachPacketThread();
}
void Recorder::Poll() {
  corr_->Poll();
}
void Recorder::DetachPacketThread() {
  corr_->DetachPacketThread();
}

template <typename Msg>
void Recorder::Announce(std::string_view channel, Msg msg) {
  if (worker_ != nullptr) {
    store::Op op;
    op.kind = store::Op::Kind::kPublish;
    op.key = channel;
    op.value = store::ToJSON(msg);
    if (m_.RTPEnabled()) {
      // This node's correlator takes its own announcement now, in the order of the packets
      // that made it, rather than after a round through the store; its echo is skipped.
      const uint64_t h = PayloadHash(op.value);
      ExpectEcho(h);
      Deliver(std::move(msg));
      const bool queued = Submit(std::move(op), [this, h](store::Op& o) {
        if (!o.status) ForgetEcho(h);
      });
      if (!queued) ForgetEcho(h);
    } else {
      Submit(std::move(op));
    }
    return;
  }
  if (!inline_delivery_) {
    Publish(st_, channel, msg);
    return;
  }
  // Alone, nobody else listens: the correlator takes the message as it is, without a round
  // through JSON and the store.
  if (m_.RTPEnabled()) Deliver(std::move(msg));
}

uint64_t Recorder::PayloadHash(std::string_view payload) {
  return std::hash<std::string_view>{}(payload);
}

void Recorder::ExpectEcho(uint64_t h) {
  std::lock_guard lk(echo_mu_);
  // Echoes lost on the way (a subscriber queue that overflowed) must not pile up.
  if (echoes_.size() >= kMaxPendingEchoes) echoes_.clear();
  ++echoes_[h];
}

void Recorder::ForgetEcho(uint64_t h) {
  std::lock_guard lk(echo_mu_);
  auto it = echoes_.find(h);
  if (it == echoes_.end()) return;
  if (--it->second == 0) echoes_.erase(it);
}

bool Recorder::TakeEcho(std::string_view payload) {
  const uint64_t h = PayloadHash(payload);
  std::lock_guard lk(echo_mu_);
  auto it = echoes_.find(h);
  if (it == echoes_.end()) return false;
  if (--it->second == 0) echoes_.erase(it);
  return true;
}

void Recorder::Deliver(store::PortsNewMsg&& msg) {
  corr_->HandlePortsNew(std::move(msg));
}
void Recorder::Deliver(store::CallStateMsg&& msg) {
  corr_->HandleCallState(msg);
}
void Recorder::Deliver(store::CallEndedMsg&& msg) {
  corr_->HandleCallEnded(std::move(msg.call_id), std::move(msg.addrs));
}

Recorder::Subscriptions Recorder::Subscribe(std::stop_token stop) {
  auto sub = [&](std::string_view ch) -> std::shared_ptr<store::PayloadChannel> {
    auto q = st_.Subscribe(stop, ch);
    return q ? *q : nullptr;
  };
  Subscriptions s;
  s.ports_new = sub(store::kChannelPortsNew);
  s.call_ended = sub(store::kChannelCallEnded);
  s.call_state = sub(store::kChannelCallState);
  return s;
}

void Recorder::Dispatch(const std::shared_ptr<store::PayloadChannel>& from, const store::Payload& p,
                        const Subscriptions& subs) {
  if (!p || TakeEcho(*p)) return;
  if (from == subs.ports_new) {
    if (auto msg = store::PortsNewMsgFromJSON(*p)) corr_->HandlePortsNew(std::move(*msg));
  } else if (from == subs.call_ended) {
    if (auto msg = store::CallEndedMsgFromJSON(*p))
      corr_->HandleCallEnded(std::move(msg->call_id), std::move(msg->addrs));
  } else if (from == subs.call_state) {
    corr_->HandleCallState(*p);
  }
}

void Recorder::Run(std::stop_token stop) {
  if (!m_.RTPEnabled() || inline_delivery_) {
    if (!inline_delivery_) WaitForStop(stop);
    return;
  }
  const Subscriptions subs = Subscribe(stop);
  std::vector<std::shared_ptr<store::PayloadChannel>> queues;
  for (const auto& q : {subs.ports_new, subs.call_ended, subs.call_state}) {
    if (q) queues.push_back(q);
  }
  // A failed subscription is a queue that never delivers: the loop waits on the others.
  std::vector<base::ChannelBase*> chans;
  for (const auto& q : queues) chans.push_back(q.get());
  if (chans.empty()) {
    WaitForStop(stop);
    return;
  }
  for (;;) {
    const int i = base::SelectReady(chans, stop);
    if (i < 0) return;
    auto p = queues[static_cast<size_t>(i)]->TryReceive();
    if (!p) return;  // ready but empty: the queue was closed
    Dispatch(queues[static_cast<size_t>(i)], *p, subs);
  }
}

}  // namespace tavrel::calls
