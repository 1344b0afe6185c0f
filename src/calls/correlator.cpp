#include "correlator.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "rtp/mos.h"

namespace tavrel::calls {

namespace {

// What the packets of one codec of an announcement count into. Series are created on first use
// (an unused label set must not appear in the exposition) and kept.
struct CodecSlot {
  uint8_t pt = 0;
  bool audio = false;  // a voice codec: known, and neither telephone events nor comfort noise
  uint32_t clock_rate = kDefaultClockRate;
  std::string name{kUnknownCodec};
  prometheus::Counter* packets = nullptr;
  prometheus::Counter* bytes = nullptr;
  prometheus::Counter* silent = nullptr;
};

bool EqualsFolded(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// DTMF digits and comfort noise ride beside the voice codec and never say what the call sounds
// like.
bool IsVoiceCodec(std::string_view name) {
  return name != kUnknownCodec && !EqualsFolded(name, "telephone-event") &&
         !EqualsFolded(name, "CN") && !EqualsFolded(name, "comfort-noise");
}

}  // namespace

HoldState HoldOf(std::string_view side, std::string_view direction) {
  const size_t toward_announcer = side == "callee" ? kTowardCallee : kTowardCaller;
  HoldState held{};
  // sendonly: the announcer receives nothing; recvonly: it sends nothing.
  if (direction == "sendonly" || direction == "inactive") held[toward_announcer] = true;
  if (direction == "recvonly" || direction == "inactive") held[1 - toward_announcer] = true;
  return held;
}

// One announcement (PortsNewMsg); every address it registered points here.
struct RTPCorrelator::RTPEntry {
  // Per-packet caches first, so that a packet touches as few cache lines of the entry as it
  // can; guarded by the correlator's mu.
  TrackerEntry* tracker = nullptr;  // valid while trackerEpoch matches the correlator's
  uint64_t tracker_epoch = 0;
  prometheus::Counter* marker = nullptr;
  // slots[0] is the codec "unknown" at 8000 Hz; the others are the announced payload types
  // below 128 (a 7-bit field cannot carry more), in increasing order.
  std::vector<CodecSlot> slots;

  uint8_t direction = kTowardCaller;  // of the packets sent to these addresses
  std::string call_id;
  std::string src_ip;
  std::string dst_ip;
  std::string from_domain;
  std::string to_domain;
  int64_t registered_ns = 0;  // on the correlator's clock

  CodecSlot& SlotFor(uint8_t pt) {
    const auto it = std::lower_bound(slots.begin() + 1, slots.end(), pt,
                                     [](const CodecSlot& s, uint8_t p) { return s.pt < p; });
    return it != slots.end() && it->pt == pt ? *it : slots[0];
  }
};

// The RTP state of one call on this node, created by its first attributed packet.
struct RTPCorrelator::TrackerEntry {
  // What every packet reads or writes first, next to the tracker's own state.
  int64_t last_activity = 0;  // capture time of the latest packet, Unix nanoseconds
  int64_t answered_ns = 0;
  // Per direction: the first voice codec seen, and the streams.
  std::array<std::string, 2> codec;
  std::array<rtp::FlowTracker, 2> ft;
  std::string call_id;
  std::string src_ip;
  std::string dst_ip;
  std::string from_domain;
  std::string to_domain;
};

size_t RTPCorrelator::AddrMap::Home(uint64_t key) const {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
}

size_t RTPCorrelator::AddrMap::Probe(uint64_t key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = Home(key);
  while (slots_[i].entry != nullptr && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

RTPCorrelator::RTPEntry* RTPCorrelator::AddrMap::Find(const rtp::MediaAddr& a) const {
  if (used_ == 0) return nullptr;
  return slots_[Probe(KeyOf(a))].entry.get();
}

void RTPCorrelator::AddrMap::InsertOrAssign(const rtp::MediaAddr& a, std::shared_ptr<RTPEntry> e) {
  if (2 * (used_ + 1) > slots_.size()) Grow();
  const uint64_t key = KeyOf(a);
  Slot& s = slots_[Probe(key)];
  if (s.entry == nullptr) ++used_;
  s.key = key;
  s.entry = std::move(e);
}

void RTPCorrelator::AddrMap::Grow() {
  const size_t n = slots_.empty() ? 64 : 2 * slots_.size();
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(n));
  shift_ = 64 - std::countr_zero(n);
  for (Slot& s : old) {
    if (s.entry != nullptr) slots_[Probe(s.key)] = std::move(s);
  }
}

void RTPCorrelator::AddrMap::EraseAt(size_t i) {
  const size_t mask = slots_.size() - 1;
  slots_[i].entry.reset();
  --used_;
  // Pull back every following entry of the run whose home is not in (i, j]: it would
  // otherwise become unreachable behind the hole at i.
  for (size_t j = (i + 1) & mask; slots_[j].entry != nullptr; j = (j + 1) & mask) {
    const size_t h = Home(slots_[j].key);
    const bool reachable = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (reachable) continue;
    slots_[i] = std::move(slots_[j]);
    slots_[j].entry.reset();
    i = j;
  }
}

template <typename Keep>
void RTPCorrelator::AddrMap::EraseUnless(const rtp::MediaAddr& a, Keep keep) {
  if (used_ == 0) return;
  const size_t i = Probe(KeyOf(a));
  if (slots_[i].entry != nullptr && !keep(*slots_[i].entry)) EraseAt(i);
}

template <typename Keep>
void RTPCorrelator::AddrMap::EraseWhereNot(Keep keep) {
  std::vector<uint64_t> drop;
  for (const Slot& s : slots_) {
    if (s.entry != nullptr && !keep(*s.entry)) drop.push_back(s.key);
  }
  for (const uint64_t key : drop) EraseAt(Probe(key));
}

RTPCorrelator::RTPCorrelator(metrics::RTPCollector& m, const base::Clock& clock)
    : m_(m), clock_(clock) {}

RTPCorrelator::~RTPCorrelator() = default;

std::unique_ptr<RTPCorrelator> NewRTPCorrelator(metrics::RTPCollector& m,
                                                const base::Clock& clock) {
  return std::make_unique<RTPCorrelator>(m, clock);
}

void RTPCorrelator::HandlePortsNew(const store::PortsNewMsg& msg) {
  auto e = std::make_shared<RTPEntry>();
  e->call_id = msg.call_id;
  e->src_ip = msg.src_ip;
  e->dst_ip = msg.dst_ip;
  e->from_domain = msg.from_domain;
  e->to_domain = msg.to_domain;
  e->registered_ns = base::ToUnixNanos(clock_.Now());
  e->direction = msg.side == "callee" ? kTowardCallee : kTowardCaller;
  const auto announced = std::count_if(msg.pt_map.begin(), msg.pt_map.end(),
                                       [](const auto& kv) { return kv.first < 128; });
  e->slots.reserve(1 + static_cast<size_t>(announced));
  e->slots.emplace_back();
  for (const auto& [pt, info] : msg.pt_map) {  // ordered by payload type
    if (pt >= 128) continue;
    CodecSlot& s = e->slots.emplace_back();
    s.pt = pt;
    s.name = info.name;
    s.clock_rate = info.clock_rate == 0 ? kDefaultClockRate : info.clock_rate;
    s.audio = IsVoiceCodec(info.name);
  }

  std::lock_guard lock(mu_);
  CallMark& mark = marks_[msg.call_id];
  mark.held = HoldOf(msg.side, msg.direction);
  mark.seen_ns = e->registered_ns;
  for (const auto& addr : msg.addrs) {
    if (auto bin = rtp::MediaAddr::FromText(addr)) {
      local_.InsertOrAssign(*bin, e);
    } else {
      local_text_.insert_or_assign(addr, e);
    }
  }
}

void RTPCorrelator::HandleCallState(std::string_view payload) {
  auto msg = store::CallStateMsgFromJSON(payload);
  if (!msg || msg->state != "answered") return;
  const int64_t seen = base::ToUnixNanos(clock_.Now());

  std::lock_guard lock(mu_);
  CallMark& mark = marks_[msg->call_id];
  mark.answered_at = msg->at;
  mark.seen_ns = seen;
  if (auto it = trackers_.find(msg->call_id); it != trackers_.end())
    it->second->answered_ns = msg->at;
}

void RTPCorrelator::RemoveAddrLocked(const std::string& addr, const std::string& call_id) {
  if (auto bin = rtp::MediaAddr::FromText(addr)) {
    local_.EraseUnless(*bin, [&](const RTPEntry& e) { return e.call_id != call_id; });
  } else {
    auto it = local_text_.find(addr);
    if (it != local_text_.end() && it->second->call_id == call_id) local_text_.erase(it);
  }
}

std::unique_ptr<RTPCorrelator::TrackerEntry> RTPCorrelator::TakeTrackerLocked(
    const std::string& call_id) {
  auto it = trackers_.find(call_id);
  if (it == trackers_.end()) return nullptr;
  std::unique_ptr<TrackerEntry> t = std::move(it->second);
  trackers_.erase(it);
  ++tracker_epoch_;
  return t;
}

void RTPCorrelator::HandleCallEnded(const std::string& call_id,
                                    const std::vector<std::string>& addrs) {
  std::lock_guard lock(mu_);
  for (const auto& a : addrs) RemoveAddrLocked(a, call_id);
  if (auto t = TakeTrackerLocked(call_id)) EmitQualityLocked(*t);
  marks_.erase(call_id);
}

RTPCorrelator::TrackerEntry& RTPCorrelator::TrackerForLocked(RTPEntry& e) {
  if (e.tracker != nullptr && e.tracker_epoch == tracker_epoch_) return *e.tracker;
  auto it = trackers_.find(e.call_id);
  if (it == trackers_.end()) {
    auto t = std::make_unique<TrackerEntry>();
    t->call_id = e.call_id;
    t->src_ip = e.src_ip;
    t->dst_ip = e.dst_ip;
    t->from_domain = e.from_domain;
    t->to_domain = e.to_domain;
    if (auto a = marks_.find(e.call_id); a != marks_.end()) t->answered_ns = a->second.answered_at;
    it = trackers_.emplace(e.call_id, std::move(t)).first;
  }
  e.tracker = it->second.get();
  e.tracker_epoch = tracker_epoch_;
  return *e.tracker;
}

void RTPCorrelator::Record(std::span<const uint8_t> payload, const rtp::MediaAddr& dst,
                           int64_t capture_ns, const rtp::Header& h) {
  std::lock_guard lock(mu_);
  RTPEntry* const found = local_.Find(dst);
  if (found == nullptr) return;
  RTPEntry& e = *found;
  CodecSlot& slot = e.SlotFor(h.payload_type);

  TrackerEntry& t = TrackerForLocked(e);
  t.last_activity = capture_ns;
  std::string& codec = t.codec[e.direction];
  if (codec.empty() && slot.audio) codec = slot.name;
  const rtp::AudioResult r = t.ft[e.direction].UpdateAudio(payload, capture_ns, slot.clock_rate,
                                                           slot.name, t.answered_ns, h);

  const auto series = [&](prometheus::Counter*& cached,
                          metrics::CounterVec<metrics::kCallLabels + 1>& family) {
    if (cached == nullptr) {
      cached = &family.With(e.src_ip, e.dst_ip, e.from_domain, e.to_domain, slot.name);
    }
    return cached;
  };
  if (r.analyzed && r.silent) series(slot.silent, m_.silent_packets_total)->Increment();
  series(slot.packets, m_.packets_total)->Increment();
  series(slot.bytes, m_.bytes_total)->Increment(static_cast<double>(h.payload_len));
  if (h.marker) {
    if (e.marker == nullptr) {
      e.marker = &m_.marker_events_total.With(e.src_ip, e.dst_ip, e.from_domain, e.to_domain);
    }
    e.marker->Increment();
  }
}

bool RTPCorrelator::Finalize(const std::string& call_id) {
  std::lock_guard lock(mu_);
  auto t = TakeTrackerLocked(call_id);
  if (!t) return false;
  const bool observed = EmitQualityLocked(*t);
  marks_.erase(call_id);
  return observed;
}

void RTPCorrelator::Flush(base::TimePoint cutoff) {
  const int64_t cutoff_ns = base::ToUnixNanos(cutoff);
  std::lock_guard lock(mu_);
  std::vector<std::unique_ptr<TrackerEntry>> idle;
  for (auto it = trackers_.begin(); it != trackers_.end();) {
    if (it->second->last_activity < cutoff_ns) {
      idle.push_back(std::move(it->second));
      it = trackers_.erase(it);
    } else {
      ++it;
    }
  }
  if (!idle.empty()) ++tracker_epoch_;
  for (const auto& t : idle) {
    EmitQualityLocked(*t);
    marks_.erase(t->call_id);
  }

  // A registration is kept while its call has a tracker, and otherwise for as long as a call
  // may wait for its media: the offer's addresses are announced at the INVITE, long before
  // the callee answers and media flows to them.
  std::unordered_set<std::string> registered;
  const auto keep = [&](const RTPEntry& e) {
    if (!trackers_.contains(e.call_id) && e.registered_ns < cutoff_ns) return false;
    registered.insert(e.call_id);
    return true;
  };
  local_.EraseWhereNot(keep);
  std::erase_if(local_text_, [&](const auto& kv) { return !keep(*kv.second); });
  std::erase_if(marks_, [&](const auto& kv) {
    return kv.second.seen_ns < cutoff_ns && !trackers_.contains(kv.first) &&
           !registered.contains(kv.first);
  });
}

bool RTPCorrelator::EmitQualityLocked(const TrackerEntry& t) {
  if (t.ft[0].Packets() + t.ft[1].Packets() < kMinQualityPackets) return false;
  const auto& [src, dst, from, to] = std::tie(t.src_ip, t.dst_ip, t.from_domain, t.to_domain);
  // The worse direction decides: the larger jitter and loss, the smaller MOS (each with the
  // codec of its own direction).
  double jitter = 0, loss = 0, mos = 0;
  std::string_view mos_codec = kUnknownCodec;
  bool any = false;
  rtp::SilenceTotals silence;
  for (size_t d = 0; d < 2; ++d) {
    const rtp::FlowTracker& ft = t.ft[d];
    silence += ft.Silence();
    if (ft.Packets() == 0) continue;
    const double l = ft.LossRatio();
    const std::string_view codec = t.codec[d].empty() ? kUnknownCodec : t.codec[d];
    const double m = rtp::CalcMOS(codec, l);
    jitter = std::max(jitter, ft.Jitter());
    loss = std::max(loss, l);
    if (!any || m < mos) {
      mos = m;
      mos_codec = codec;
    }
    any = true;
  }
  m_.jitter.With(src, dst, from, to).Observe(jitter);
  m_.loss_ratio.With(src, dst, from, to).Observe(loss);
  if (silence.analyzed > 0) {
    EmitSilencePhase(t, "answered", silence.Ratio(), m_.silence_ratio);
    if (silence.pre_answer_analyzed > 0) {
      EmitSilencePhase(t, "pre_answer", silence.PreAnswerRatio(), m_.pre_answer_silence_ratio);
    }
  }
  m_.mos.With(src, dst, from, to, mos_codec).Observe(mos);
  const auto mark = marks_.find(t.call_id);
  const HoldState held = mark != marks_.end() ? mark->second.held : HoldState{};
  if (IsOneWayAudio({&t.ft[0], &t.ft[1]}, held, t.answered_ns != 0)) {
    m_.one_way_audio_calls_total.With(src, dst, from, to).Increment();
  }
  const uint64_t evicted = t.ft[0].FlowsEvicted() + t.ft[1].FlowsEvicted();
  if (evicted > 0) {
    m_.streams_evicted_total.With(src, dst, from, to).Increment(static_cast<double>(evicted));
  }
  return true;
}

void RTPCorrelator::EmitSilencePhase(const TrackerEntry& t, std::string_view phase, double ratio,
                                     metrics::HistogramVec<metrics::kCallLabels>& family) {
  family.With(t.src_ip, t.dst_ip, t.from_domain, t.to_domain).Observe(ratio);
  if (ratio < kMuteRatio) return;
  m_.mute_calls_total.With(t.src_ip, t.dst_ip, t.from_domain, t.to_domain, phase).Increment();
}

bool IsOneWayAudio(const std::array<const rtp::FlowTracker*, 2>& media, const HoldState& held,
                   bool answered) {
  if (answered) {
    for (size_t d = 0; d < 2; ++d) {
      const size_t other = 1 - d;
      if (media[d]->Packets() >= kOneWayMinPackets && media[other]->Packets() == 0 &&
          !held[other]) {
        return true;
      }
    }
  }
  bool active = false;
  bool silent = false;
  for (size_t d = 0; d < 2; ++d) {
    if (held[d]) continue;
    for (const auto& [ssrc, s] : media[d]->SilenceBySSRC()) {
      if (s.analyzed < kOneWayMinAnalyzed) continue;
      const double ratio = static_cast<double>(s.silent) / static_cast<double>(s.analyzed);
      if (ratio < kOneWayActiveBelow) active = true;
      if (ratio >= kOneWaySilentFrom) silent = true;
    }
  }
  return active && silent;
}

}  // namespace tavrel::calls
