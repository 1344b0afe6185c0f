#include "metrics/recorder.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <utility>

#include "base/channel.h"
#include "normalize/normalize.h"

namespace tavrel::metrics {

namespace {

bool containsSDP(std::string_view contentType) {
  static constexpr std::string_view kNeedle = "sdp";
  auto it =
      std::search(contentType.begin(), contentType.end(), kNeedle.begin(), kNeedle.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != contentType.end();
}

bool isAudioWithPort(const sdp::MediaStream& s) {
  return s.Type == "audio" && s.Port != 0;
}

// Whole seconds plus the nanosecond remainder, in double precision.
double seconds(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// "host:port", the host bracketed when it contains a colon (IPv6).
std::string mediaAddress(std::string_view host, uint16_t port) {
  std::string s;
  s.reserve(host.size() + 8);
  if (host.find(':') != std::string_view::npos) {
    s.append("[").append(host).append("]");
  } else {
    s.append(host);
  }
  s.append(":").append(std::to_string(port));
  return s;
}

void waitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, stop, [] { return false; });
}

}  // namespace

// ---- Free functions ------------------------------------------------------------------------

std::string_view statusClass(int64_t code) {
  if (code < 200) return "1xx";
  if (code < 300) return "2xx";
  if (code < 400) return "3xx";
  if (code < 500) return "4xx";
  if (code < 600) return "5xx";
  return "6xx";
}

std::string_view outcomeLabel(dialog::State s) {
  switch (s) {
    case dialog::StateTerminated:
      return "answered";
    case dialog::StateFailed:
      return "failed";
    case dialog::StateCanceled:
      return "canceled";
    default:
      return "unknown";
  }
}

PrimaryAudio primaryAudioCodec(const sdp::SessionDescription& sd) {
  for (const auto& s : sd.Streams) {
    if (!isAudioWithPort(s) || s.Codecs.empty()) continue;
    return PrimaryAudio{s.Codecs.front().Name, s.Direction.empty() ? "unknown" : s.Direction};
  }
  return PrimaryAudio{"unknown", "unknown"};
}

std::map<uint8_t, store::CodecInfo> buildPTMap(const sdp::SessionDescription& sd) {
  std::map<uint8_t, store::CodecInfo> pt;
  for (const auto& s : sd.Streams) {
    for (const auto& c : s.Codecs)
      pt.try_emplace(c.PayloadType, store::CodecInfo{c.Name, c.ClockRate});
  }
  return pt;
}

bool sdpHasNoProxy(std::string_view body) {
  if (body.empty()) return false;
  auto sd = sdp::Parse(body);
  if (!sd) return false;
  return std::any_of(sd->Streams.begin(), sd->Streams.end(),
                     [](const sdp::MediaStream& s) { return s.NoProxy; });
}

// ---- Construction --------------------------------------------------------------------------

RecorderOption WithDialogTTL(std::chrono::nanoseconds ttl) {
  return [ttl](Recorder& r) { r.dialogTTL_ = ttl; };
}

RecorderOption WithClock(const base::Clock& clock) {
  return [&clock](Recorder& r) { r.clock_ = &clock; };
}

RecorderOption WithMuteHook(MuteHook hook) {
  return [hook = std::move(hook)](Recorder& r) { r.muteHook_ = hook; };
}

RecorderOption WithInlineDelivery() {
  return [](Recorder& r) { r.inlineDelivery_ = true; };
}

Recorder::Recorder(Metrics& m, store::Store& st, std::string nodeID)
    : m_(m), st_(st), nodeID_(std::move(nodeID)), clock_(&base::systemClock()) {}

Recorder::~Recorder() {
  inlineStop_.request_stop();
}

std::unique_ptr<Recorder> NewRecorder(Metrics& m, store::Store& st, std::string nodeID,
                                      std::vector<RecorderOption> opts) {
  std::unique_ptr<Recorder> r(new Recorder(m, st, std::move(nodeID)));
  for (auto& o : opts) o(*r);
  r->corr_ = newRTPCorrelator(m.RTP, r->muteHook_, *r->clock_);
  if (r->inlineDelivery_ && m.RTPEnabled())
    r->inlineSubs_ = r->subscribe(r->inlineStop_.get_token());
  return r;
}

// ---- SIP -----------------------------------------------------------------------------------

base::Status Recorder::Record(const sipmsg::Message& msg, std::string_view transport,
                              std::string_view srcIP, std::string_view dstIP) {
  if (!m_.SIPEnabled()) return {};

  const std::string fromDomain = normalize::Host(msg.From.Host);
  const std::string toDomain = normalize::Host(msg.To.Host);
  const bool isRequest = msg.Kind == sipmsg::KindRequest;

  if (isRequest) {
    m_.SIP.Messages.with(srcIP, dstIP, fromDomain, toDomain, msg.Method, transport).Increment();
  } else {
    m_.SIP.Responses
        .with(srcIP, dstIP, fromDomain, toDomain, statusClass(msg.StatusCode), msg.CSeqMethod,
              transport)
        .Increment();
  }

  if (containsSDP(msg.ContentType) && !msg.Body.empty()) {
    handleSDP(msg, srcIP, dstIP, fromDomain, toDomain, isRequest);
  }

  auto stored = st_.GetDialog(msg.CallID);
  if (!stored) return base::fail(stored.error());

  auto owned = ensureOwned(msg, *stored, srcIP, dstIP, fromDomain, toDomain);
  if (!owned) return base::fail(owned.error());
  if (!*owned) return {};
  return advanceOwned(msg, *stored);
}

void Recorder::handleSDP(const sipmsg::Message& msg, std::string_view srcIP, std::string_view dstIP,
                         const std::string& fromDomain, const std::string& toDomain,
                         bool isRequest) {
  auto sd = sdp::Parse(msg.Body);
  if (!sd) return;

  const PrimaryAudio primary = primaryAudioCodec(*sd);
  m_.SIP.SDPMessages
      .with(srcIP, dstIP, fromDomain, toDomain, primary.codec, primary.direction,
            isRequest ? "offer" : "answer")
      .Increment();

  auto ptMap = buildPTMap(*sd);
  updateNoProxy(msg.CallID, *sd);

  std::vector<std::string> addrs;
  for (const auto& s : sd->Streams) {
    if (!isAudioWithPort(s) || s.Addr.empty()) continue;
    std::string addr = mediaAddress(s.Addr, s.Port);
    if (st_.SetMediaCallID(addr, msg.CallID, dialogTTL_)) addrs.push_back(std::move(addr));
  }
  if (addrs.empty()) return;

  store::PortsNewMsg pm;
  pm.CallID = msg.CallID;
  pm.Addrs = std::move(addrs);
  pm.TTLSeconds = std::chrono::duration_cast<std::chrono::seconds>(dialogTTL_).count();
  pm.SrcIP = srcIP;
  pm.DstIP = dstIP;
  pm.FromDomain = fromDomain;
  pm.ToDomain = toDomain;
  pm.PTMap = std::move(ptMap);
  announce(store::kChannelPortsNew, pm);
}

void Recorder::updateNoProxy(const std::string& callID, const sdp::SessionDescription& sd) {
  const bool any = std::any_of(sd.Streams.begin(), sd.Streams.end(),
                               [](const sdp::MediaStream& s) { return s.NoProxy; });
  if (!any) return;
  std::lock_guard lk(mu_);
  if (auto it = callMetas_.find(callID); it != callMetas_.end()) it->second.noProxy = true;
}

base::Result<bool> Recorder::ensureOwned(const sipmsg::Message& msg,
                                         const std::optional<dialog::Dialog>& stored,
                                         std::string_view srcIP, std::string_view dstIP,
                                         const std::string& fromDomain,
                                         const std::string& toDomain) {
  if (!stored && msg.Kind == sipmsg::KindRequest && msg.Method == "INVITE") {
    auto claimed = st_.ClaimDialog(msg.CallID, nodeID_, dialogTTL_);
    if (!claimed) return base::fail(claimed.error());
    if (!*claimed) return false;

    const base::TimePoint now = clock_->now();
    const bool noProxy = sdpHasNoProxy(msg.Body);
    {
      std::lock_guard lk(mu_);
      ownedCalls_.insert(msg.CallID);
      callMetas_[msg.CallID] =
          callMeta{std::string(srcIP), std::string(dstIP), fromDomain, toDomain, now, noProxy};
    }
    m_.SIP.ActiveCalls.with(srcIP, dstIP, fromDomain, toDomain).Increment();
  }
  std::lock_guard lk(mu_);
  return ownedCalls_.contains(msg.CallID);
}

base::Status Recorder::advanceOwned(const sipmsg::Message& msg,
                                    const std::optional<dialog::Dialog>& stored) {
  const bool wasEnded = stored && dialog::IsEnded(stored->State);
  const dialog::State before = stored ? stored->State : dialog::StateCalling;

  const base::TimePoint now = clock_->now();
  const dialog::Dialog updated = dialog::Advance(stored ? &*stored : nullptr, msg, now);
  if (auto s = st_.SetDialog(updated, dialogTTL_); !s) return s;

  if (!stored || updated.State != before) {
    announce(store::kChannelCallState,
             store::CallStateMsg{msg.CallID, std::string(dialog::String(updated.State)),
                                 base::toUnixNanos(now)});
  }
  {
    std::lock_guard lk(mu_);
    if (auto it = callMetas_.find(msg.CallID); it != callMetas_.end()) {
      it->second.lastActivity = now;
    }
  }
  if (dialog::IsEnded(updated.State) && !wasEnded) terminateCall(msg.CallID, updated);
  return {};
}

void Recorder::terminateCall(const std::string& callID, const dialog::Dialog& d) {
  callMeta meta;
  {
    std::lock_guard lk(mu_);
    auto it = callMetas_.find(callID);
    // Ended or evicted meanwhile by another thread, which already lowered the gauge: counting
    // again would hit the call's series twice.
    if (it == callMetas_.end()) return;
    meta = std::move(it->second);
    callMetas_.erase(it);
    ownedCalls_.erase(callID);
  }
  m_.SIP.ActiveCalls.with(meta.srcIP, meta.dstIP, meta.fromDomain, meta.toDomain).Decrement();
  emitOutcome(d, meta);

  if (!m_.RTPEnabled()) return;
  const bool hadMedia = corr_->finalize(callID);
  if (d.State == dialog::StateTerminated && !hadMedia && !meta.noProxy) countNoMedia(meta);
  auto addrs = st_.GetMediaAddrsForCall(callID);
  announce(store::kChannelCallEnded,
           store::CallEndedMsg{callID, addrs ? std::move(*addrs) : std::vector<std::string>{}});
}

void Recorder::emitOutcome(const dialog::Dialog& d, const callMeta& meta) {
  const auto& [src, dst, from, to] =
      std::tie(meta.srcIP, meta.dstIP, meta.fromDomain, meta.toDomain);
  m_.SIP.CallsTotal.with(src, dst, from, to, outcomeLabel(d.State)).Increment();
  if (auto pdd = d.PostDialDelay())
    m_.SIP.PostDialDelay.with(src, dst, from, to).Observe(seconds(*pdd));
  if (auto st = d.SetupTime()) m_.SIP.SetupTime.with(src, dst, from, to).Observe(seconds(*st));
  if (auto dur = d.Duration()) m_.SIP.CallDuration.with(src, dst, from, to).Observe(seconds(*dur));
}

void Recorder::countNoMedia(const callMeta& meta) {
  m_.RTP.NoMediaCallsTotal.with(meta.srcIP, meta.dstIP, meta.fromDomain, meta.toDomain).Increment();
}

// ---- Eviction ------------------------------------------------------------------------------

void Recorder::Flush(base::TimePoint cutoff) {
  auto evicted = st_.EvictOlderThan(cutoff);
  {
    std::lock_guard lk(mu_);
    if (evicted) {
      for (const auto& e : *evicted) {
        auto it = callMetas_.find(e.CallID);
        if (ownedCalls_.contains(e.CallID) && !dialog::IsEnded(e.State) && it != callMetas_.end()) {
          evictOwned(e.CallID, e.Addrs, e.State, it->second);
        }
        if (it != callMetas_.end()) callMetas_.erase(it);
        ownedCalls_.erase(e.CallID);
      }
    }
    for (auto it = callMetas_.begin(); it != callMetas_.end();) {
      if (!(it->second.lastActivity < cutoff)) {
        ++it;
        continue;
      }
      if (ownedCalls_.contains(it->first)) {
        auto addrs = st_.GetMediaAddrsForCall(it->first);
        auto stored = st_.GetDialog(it->first);
        const dialog::State state = stored && *stored ? (*stored)->State : dialog::StateCalling;
        evictOwned(it->first, addrs ? *addrs : std::vector<std::string>{}, state, it->second);
        ownedCalls_.erase(it->first);
      }
      it = callMetas_.erase(it);
    }
  }
  if (m_.RTPEnabled()) corr_->Flush(cutoff);
}

void Recorder::evictOwned(const std::string& callID, const std::vector<std::string>& addrs,
                          dialog::State state, const callMeta& meta) {
  m_.SIP.ActiveCalls.with(meta.srcIP, meta.dstIP, meta.fromDomain, meta.toDomain).Decrement();
  if (!m_.RTPEnabled()) return;
  const bool hadMedia = corr_->finalize(callID);
  if (state >= dialog::StateAnswered && !hadMedia && !meta.noProxy) countNoMedia(meta);
  announce(store::kChannelCallEnded, store::CallEndedMsg{callID, addrs});
}

// ---- RTP and the subscription loop ---------------------------------------------------------

void Recorder::RecordRTP(std::span<const uint8_t> payload, const rtp::MediaAddr& dst,
                         int64_t captureNs, const rtp::Header& h) {
  if (m_.RTPEnabled()) corr_->record(payload, dst, captureNs, h);
}

template <typename Msg>
void Recorder::announce(std::string_view channel, const Msg& msg) {
  publish(st_, channel, msg);
  if (inlineDelivery_) deliverQueued();
}

Recorder::subscriptions Recorder::subscribe(std::stop_token stop) {
  auto sub = [&](std::string_view ch) -> std::shared_ptr<store::PayloadChannel> {
    auto q = st_.Subscribe(stop, ch);
    return q ? *q : nullptr;
  };
  subscriptions s;
  s.portsNew = sub(store::kChannelPortsNew);
  s.callEnded = sub(store::kChannelCallEnded);
  s.callState = sub(store::kChannelCallState);
  return s;
}

void Recorder::dispatch(const std::shared_ptr<store::PayloadChannel>& from, const store::Payload& p,
                        const subscriptions& subs, std::stop_token stop) {
  if (!p) return;
  if (from == subs.portsNew) {
    if (auto msg = store::PortsNewMsgFromJSON(*p)) corr_->handlePortsNew(*msg);
  } else if (from == subs.callEnded) {
    if (auto msg = store::CallEndedMsgFromJSON(*p)) corr_->handleCallEnded(msg->CallID, msg->Addrs);
  } else if (from == subs.callState) {
    corr_->handleCallState(stop, *p);
  }
}

void Recorder::deliverQueued() {
  std::lock_guard lk(deliverMu_);
  for (const auto* q : {&inlineSubs_.portsNew, &inlineSubs_.callState, &inlineSubs_.callEnded}) {
    if (!*q) continue;
    while (auto p = (*q)->tryReceive()) dispatch(*q, *p, inlineSubs_, inlineStop_.get_token());
  }
}

void Recorder::Run(std::stop_token stop) {
  if (!m_.RTPEnabled() || inlineDelivery_) {
    if (!inlineDelivery_) waitForStop(stop);
    return;
  }
  const subscriptions subs = subscribe(stop);
  std::vector<std::shared_ptr<store::PayloadChannel>> queues;
  for (const auto& q : {subs.portsNew, subs.callEnded, subs.callState}) {
    if (q) queues.push_back(q);
  }
  // A failed subscription is a queue that never delivers: the loop waits on the others.
  std::vector<base::ChannelBase*> chans;
  for (const auto& q : queues) chans.push_back(q.get());
  if (chans.empty()) {
    waitForStop(stop);
    return;
  }
  for (;;) {
    const int i = base::selectReady(chans, stop);
    if (i < 0) return;
    auto p = queues[static_cast<size_t>(i)]->tryReceive();
    if (!p) return;  // ready but empty: the queue was closed
    dispatch(queues[static_cast<size_t>(i)], *p, subs, stop);
  }
}

}  // namespace tavrel::metrics
