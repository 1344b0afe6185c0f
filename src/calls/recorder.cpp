#include "calls/recorder.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <utility>

#include "base/channel.h"
#include "correlator.h"
#include "normalize/normalize.h"

namespace tavrel::calls {

namespace {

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

// "host:port", the host bracketed when it contains a colon (IPv6).
std::string MediaAddress(std::string_view host, uint16_t port) {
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

bool SDPHasNoProxy(std::string_view body) {
  if (body.empty()) return false;
  auto sd = sdp::Parse(body);
  if (!sd) return false;
  return std::any_of(sd->streams.begin(), sd->streams.end(),
                     [](const sdp::MediaStream& s) { return s.no_proxy; });
}

// ---- Construction --------------------------------------------------------------------------

RecorderOption WithDialogTTL(std::chrono::nanoseconds ttl) {
  return [ttl](Recorder& r) { r.dialog_ttl_ = ttl; };
}

RecorderOption WithClock(const base::Clock& clock) {
  return [&clock](Recorder& r) { r.clock_ = &clock; };
}

RecorderOption WithInlineDelivery() {
  return [](Recorder& r) { r.inline_delivery_ = true; };
}

Recorder::Recorder(metrics::Metrics& m, store::Store& st, std::string node_id)
    : m_(m), st_(st), node_id_(std::move(node_id)), clock_(&base::SystemClock()) {}

Recorder::~Recorder() {
  inline_stop_.request_stop();
}

std::unique_ptr<Recorder> NewRecorder(metrics::Metrics& m, store::Store& st, std::string node_id,
                                      const std::vector<RecorderOption>& opts) {
  std::unique_ptr<Recorder> r(new Recorder(m, st, std::move(node_id)));
  for (auto& o : opts) o(*r);
  r->corr_ = NewRTPCorrelator(m.RTP(), *r->clock_);
  if (r->inline_delivery_ && m.RTPEnabled())
    r->inline_subs_ = r->Subscribe(r->inline_stop_.get_token());
  return r;
}

// ---- SIP -----------------------------------------------------------------------------------

base::Status Recorder::Record(const sipmsg::Message& msg, std::string_view transport,
                              std::string_view src_ip, std::string_view dst_ip) {
  if (!m_.SIPEnabled()) return {};

  const std::string from_domain = normalize::Host(msg.from.host);
  const std::string to_domain = normalize::Host(msg.to.host);
  const bool is_request = msg.kind == sipmsg::kKindRequest;

  if (is_request) {
    m_.SIP()
        .messages.With(src_ip, dst_ip, from_domain, to_domain, msg.method, transport)
        .Increment();
  } else {
    m_.SIP()
        .responses
        .With(src_ip, dst_ip, from_domain, to_domain, StatusClass(msg.status_code), msg.cseq_method,
              transport)
        .Increment();
  }

  if (ContainsSDP(msg.content_type) && !msg.body.empty()) {
    HandleSDP(msg, src_ip, dst_ip, from_domain, to_domain, is_request);
  }

  auto stored = st_.GetDialog(msg.call_id);
  if (!stored) return base::Fail(stored.error());

  auto owned = EnsureOwned(msg, *stored, src_ip, dst_ip, from_domain, to_domain);
  if (!owned) return base::Fail(owned.error());
  if (!*owned) return {};
  return AdvanceOwned(msg, *stored);
}

void Recorder::HandleSDP(const sipmsg::Message& msg, std::string_view src_ip,
                         std::string_view dst_ip, const std::string& from_domain,
                         const std::string& to_domain, bool is_request) {
  auto sd = sdp::Parse(msg.body);
  if (!sd) return;

  const PrimaryAudio primary = PrimaryAudioCodec(*sd);
  m_.SIP()
      .sdp_messages
      .With(src_ip, dst_ip, from_domain, to_domain, primary.codec, primary.direction,
            is_request ? "offer" : "answer")
      .Increment();

  auto pt_map = BuildPTMap(*sd);
  UpdateNoProxy(msg.call_id, *sd);

  std::vector<std::string> addrs;
  for (const auto& s : sd->streams) {
    if (!IsAudioWithPort(s) || s.addr.empty()) continue;
    std::string addr = MediaAddress(s.addr, s.port);
    if (st_.SetMediaCallID(addr, msg.call_id, dialog_ttl_)) addrs.push_back(std::move(addr));
  }
  if (addrs.empty()) return;

  store::PortsNewMsg pm;
  pm.call_id = msg.call_id;
  pm.addrs = std::move(addrs);
  pm.ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(dialog_ttl_).count();
  pm.src_ip = src_ip;
  pm.dst_ip = dst_ip;
  pm.from_domain = from_domain;
  pm.to_domain = to_domain;
  pm.pt_map = std::move(pt_map);
  Announce(store::kChannelPortsNew, pm);
}

void Recorder::UpdateNoProxy(const std::string& call_id, const sdp::SessionDescription& sd) {
  const bool any = std::any_of(sd.streams.begin(), sd.streams.end(),
                               [](const sdp::MediaStream& s) { return s.no_proxy; });
  if (!any) return;
  std::lock_guard lk(mu_);
  if (auto it = call_metas_.find(call_id); it != call_metas_.end()) it->second.no_proxy = true;
}

base::Result<bool> Recorder::EnsureOwned(const sipmsg::Message& msg,
                                         const std::optional<dialog::Dialog>& stored,
                                         std::string_view src_ip, std::string_view dst_ip,
                                         const std::string& from_domain,
                                         const std::string& to_domain) {
  if (!stored && msg.kind == sipmsg::kKindRequest && msg.method == "INVITE") {
    auto claimed = st_.ClaimDialog(msg.call_id, node_id_, dialog_ttl_);
    if (!claimed) return base::Fail(claimed.error());
    if (!*claimed) return false;

    const base::TimePoint now = clock_->Now();
    const bool no_proxy = SDPHasNoProxy(msg.body);
    {
      std::lock_guard lk(mu_);
      owned_calls_.insert(msg.call_id);
      call_metas_[msg.call_id] =
          CallMeta{std::string(src_ip), std::string(dst_ip), from_domain, to_domain, now, no_proxy};
    }
    m_.SIP().active_calls.With(src_ip, dst_ip, from_domain, to_domain).Increment();
  }
  std::lock_guard lk(mu_);
  return owned_calls_.contains(msg.call_id);
}

base::Status Recorder::AdvanceOwned(const sipmsg::Message& msg,
                                    const std::optional<dialog::Dialog>& stored) {
  const bool was_ended = stored && dialog::IsEnded(stored->state);
  const dialog::State before = stored ? stored->state : dialog::kStateCalling;

  const base::TimePoint now = clock_->Now();
  const dialog::Dialog updated = dialog::Advance(stored ? &*stored : nullptr, msg, now);
  if (auto s = st_.SetDialog(updated, dialog_ttl_); !s) return s;

  if (!stored || updated.state != before) {
    Announce(store::kChannelCallState,
             store::CallStateMsg{msg.call_id, std::string(dialog::String(updated.state)),
                                 base::ToUnixNanos(now)});
  }
  {
    std::lock_guard lk(mu_);
    if (auto it = call_metas_.find(msg.call_id); it != call_metas_.end()) {
      it->second.last_activity = now;
    }
  }
  if (dialog::IsEnded(updated.state) && !was_ended) TerminateCall(msg.call_id, updated);
  return {};
}

void Recorder::TerminateCall(const std::string& call_id, const dialog::Dialog& d) {
  CallMeta meta;
  {
    std::lock_guard lk(mu_);
    auto it = call_metas_.find(call_id);
    // Ended or evicted meanwhile by another thread, which already lowered the gauge: counting
    // again would hit the call's series twice.
    if (it == call_metas_.end()) return;
    meta = std::move(it->second);
    call_metas_.erase(it);
    owned_calls_.erase(call_id);
  }
  m_.SIP()
      .active_calls.With(meta.src_ip, meta.dst_ip, meta.from_domain, meta.to_domain)
      .Decrement();
  EmitOutcome(d, meta);

  if (!m_.RTPEnabled()) return;
  const bool had_media = corr_->Finalize(call_id);
  if (d.state == dialog::kStateTerminated && !had_media && !meta.no_proxy) CountNoMedia(meta);
  auto addrs = st_.GetMediaAddrsForCall(call_id);
  Announce(store::kChannelCallEnded,
           store::CallEndedMsg{call_id, addrs ? std::move(*addrs) : std::vector<std::string>{}});
}

void Recorder::EmitOutcome(const dialog::Dialog& d, const CallMeta& meta) {
  const auto& [src, dst, from, to] =
      std::tie(meta.src_ip, meta.dst_ip, meta.from_domain, meta.to_domain);
  m_.SIP().calls_total.With(src, dst, from, to, OutcomeLabel(d.state)).Increment();
  if (auto pdd = d.PostDialDelay())
    m_.SIP().post_dial_delay.With(src, dst, from, to).Observe(Seconds(*pdd));
  if (auto st = d.SetupTime()) m_.SIP().setup_time.With(src, dst, from, to).Observe(Seconds(*st));
  if (auto dur = d.Duration())
    m_.SIP().call_duration.With(src, dst, from, to).Observe(Seconds(*dur));
}

void Recorder::CountNoMedia(const CallMeta& meta) {
  m_.RTP()
      .no_media_calls_total.With(meta.src_ip, meta.dst_ip, meta.from_domain, meta.to_domain)
      .Increment();
}

// ---- Eviction ------------------------------------------------------------------------------

void Recorder::Flush(base::TimePoint cutoff) {
  auto evicted = st_.EvictOlderThan(cutoff);
  {
    std::lock_guard lk(mu_);
    if (evicted) {
      for (const auto& e : *evicted) {
        auto it = call_metas_.find(e.call_id);
        if (owned_calls_.contains(e.call_id) && !dialog::IsEnded(e.state) &&
            it != call_metas_.end()) {
          EvictOwned(e.call_id, e.addrs, e.state, it->second);
        }
        if (it != call_metas_.end()) call_metas_.erase(it);
        owned_calls_.erase(e.call_id);
      }
    }
    for (auto it = call_metas_.begin(); it != call_metas_.end();) {
      if (!(it->second.last_activity < cutoff)) {
        ++it;
        continue;
      }
      if (owned_calls_.contains(it->first)) {
        auto addrs = st_.GetMediaAddrsForCall(it->first);
        auto stored = st_.GetDialog(it->first);
        const dialog::State state = stored && *stored ? (*stored)->state : dialog::kStateCalling;
        EvictOwned(it->first, addrs ? *addrs : std::vector<std::string>{}, state, it->second);
        owned_calls_.erase(it->first);
      }
      it = call_metas_.erase(it);
    }
  }
  if (m_.RTPEnabled()) corr_->Flush(cutoff);
}

void Recorder::EvictOwned(const std::string& call_id, const std::vector<std::string>& addrs,
                          dialog::State state, const CallMeta& meta) {
  m_.SIP()
      .active_calls.With(meta.src_ip, meta.dst_ip, meta.from_domain, meta.to_domain)
      .Decrement();
  if (!m_.RTPEnabled()) return;
  const bool had_media = corr_->Finalize(call_id);
  if (state >= dialog::kStateAnswered && !had_media && !meta.no_proxy) CountNoMedia(meta);
  Announce(store::kChannelCallEnded, store::CallEndedMsg{call_id, addrs});
}

// ---- RTP and the subscription loop ---------------------------------------------------------

void Recorder::RecordRTP(std::span<const uint8_t> payload, const rtp::MediaAddr& dst,
                         int64_t capture_ns, const rtp::Header& h) {
  if (m_.RTPEnabled()) corr_->Record(payload, dst, capture_ns, h);
}

template <typename Msg>
void Recorder::Announce(std::string_view channel, const Msg& msg) {
  Publish(st_, channel, msg);
  if (inline_delivery_) DeliverQueued();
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
  if (!p) return;
  if (from == subs.ports_new) {
    if (auto msg = store::PortsNewMsgFromJSON(*p)) corr_->HandlePortsNew(*msg);
  } else if (from == subs.call_ended) {
    if (auto msg = store::CallEndedMsgFromJSON(*p))
      corr_->HandleCallEnded(msg->call_id, msg->addrs);
  } else if (from == subs.call_state) {
    corr_->HandleCallState(*p);
  }
}

void Recorder::DeliverQueued() {
  std::lock_guard lk(deliver_mu_);
  for (const auto* q :
       {&inline_subs_.ports_new, &inline_subs_.call_state, &inline_subs_.call_ended}) {
    if (!*q) continue;
    while (auto p = (*q)->TryReceive()) Dispatch(*q, *p, inline_subs_);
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
