/*
 * Attributes RTP packets to calls by destination address, counts them into Prometheus series and
 * observes the quality of a call when it ends or goes idle. handlePortsNew registers the
 * addresses, record finds the entry for a packet and feeds the call's tracker, and
 * handleCallEnded, finalize or Flush takes the tracker out and hands it to emitQuality, so a
 * tracker is reported at most once. One mutex, mu, guards the address maps, trackers, answer marks
 * and per-packet caches; functions ending in Locked expect it to be held. An answer may be
 * announced before the first packet, so its mark is kept apart from the tracker.
 */
#include "metrics/correlator.h"

#include <algorithm>
#include <bit>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "rtp/mos.h"

namespace tavrel::metrics {

namespace {

// What the packets of one codec of an announcement count into. Series are created on first use
// (an unused label set must not appear in the exposition) and kept.
struct codecSlot {
  uint8_t pt = 0;
  bool known = false;  // name is not "unknown"
  uint32_t clockRate = kDefaultClockRate;
  std::string name{kUnknownCodec};
  prometheus::Counter* packets = nullptr;
  prometheus::Counter* bytes = nullptr;
  prometheus::Counter* silent = nullptr;
};

}  // namespace

// One announcement (PortsNewMsg); every address it registered points here.
struct rtpCorrelator::rtpEntry {
  // Per-packet caches first, so that a packet touches as few cache lines of the entry as it
  // can; guarded by the correlator's mu.
  trackerEntry* tracker = nullptr;  // valid while trackerEpoch matches the correlator's
  // The entry holds a plain pointer to the tracker to spare a map lookup per packet. Removing
  // trackers raises the correlator's epoch, which makes such pointers stale at once without
  // visiting the entries.
  uint64_t trackerEpoch = 0;
  prometheus::Counter* marker = nullptr;
  // slots[0] is the codec "unknown" at 8000 Hz; the others are the announced payload types
  // below 128 (a 7-bit field cannot carry more), in increasing order.
  std::vector<codecSlot> slots;

  std::string callID;
  std::string srcIP;
  std::string dstIP;
  std::string fromDomain;
  std::string toDomain;
  int64_t registeredNS = 0;  // on the correlator's clock

  // Slot 0 must exist and the slots after it must stay sorted. With 0, 8 and 101 announced, type 8
  // finds its slot; type 96 lands on 101, does not match and counts into slots[0].
  codecSlot& slotFor(uint8_t pt) {
    const auto it = std::lower_bound(slots.begin() + 1, slots.end(), pt,
                                     [](const codecSlot& s, uint8_t p) { return s.pt < p; });
    return it != slots.end() && it->pt == pt ? *it : slots[0];
  }
};

// The RTP state of one call on this node, created by its first attributed packet.
struct rtpCorrelator::trackerEntry {
  // What every packet reads or writes first, next to the tracker's own state.
  int64_t lastActivity = 0;  // capture time of the latest packet, Unix nanoseconds
  int64_t answeredNS = 0;
  std::string primaryCodec;
  rtp::FlowTracker ft;
  std::string callID;
  std::string srcIP;
  std::string dstIP;
  std::string fromDomain;
  std::string toDomain;
};

size_t rtpCorrelator::addrMap::home(uint64_t key) const {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
}

// Returns the slot that holds key, or the empty slot where it would go. The mask needs a
// power-of-two size, and the loop ends because insertOrAssign keeps at least half the slots empty.
// The table itself must have been allocated, which is why callers check used first or grow.
size_t rtpCorrelator::addrMap::probe(uint64_t key) const {
  const size_t mask = slots.size() - 1;
  size_t i = home(key);
  while (slots[i].entry != nullptr && slots[i].key != key) i = (i + 1) & mask;
  return i;
}

rtpCorrelator::rtpEntry* rtpCorrelator::addrMap::find(const rtp::MediaAddr& a) const {
  if (used == 0) return nullptr;
  return slots[probe(keyOf(a))].entry.get();
}

void rtpCorrelator::addrMap::insertOrAssign(const rtp::MediaAddr& a, std::shared_ptr<rtpEntry> e) {
  // The 33rd address in 64 slots gives 66 > 64 and doubles the table. Growing comes before the
  // probe because it moves the entries.
  if (2 * (used + 1) > slots.size()) grow();
  const uint64_t key = keyOf(a);
  slot& s = slots[probe(key)];
  if (s.entry == nullptr) ++used;
  s.key = key;
  s.entry = std::move(e);
}

void rtpCorrelator::addrMap::grow() {
  const size_t n = slots.empty() ? 64 : 2 * slots.size();
  std::vector<slot> old = std::exchange(slots, std::vector<slot>(n));
  // home() depends on shift, so it must be set before the old entries are placed again.
  shift = 64 - std::countr_zero(n);
  for (slot& s : old) {
    if (s.entry != nullptr) slots[probe(s.key)] = std::move(s);
  }
}

void rtpCorrelator::addrMap::eraseAt(size_t i) {
  const size_t mask = slots.size() - 1;
  slots[i].entry.reset();
  --used;
  // Pull back every following entry of the run whose home is not in (i, j]: it would
  // otherwise become unreachable behind the hole at i.
  for (size_t j = (i + 1) & mask; slots[j].entry != nullptr; j = (j + 1) & mask) {
    const size_t h = home(slots[j].key);
    // With the hole at 5, an entry at 6 whose home is 4 must move back, since a search from 4
    // would stop at the hole; one whose home is 6 stays. The second form covers a run that wraps
    // past the end: with the hole at 62, an entry at 1 whose home is 63 stays.
    const bool reachable = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (reachable) continue;
    slots[i] = std::move(slots[j]);
    slots[j].entry.reset();
    i = j;
  }
}

template <typename Keep>
void rtpCorrelator::addrMap::eraseUnless(const rtp::MediaAddr& a, Keep keep) {
  if (used == 0) return;
  const size_t i = probe(keyOf(a));
  if (slots[i].entry != nullptr && !keep(*slots[i].entry)) eraseAt(i);
}

template <typename Keep>
void rtpCorrelator::addrMap::eraseWhereNot(Keep keep) {
  // The keys are collected first because eraseAt moves entries, so a running scan could miss one.
  // For the same reason each key is probed afresh.
  std::vector<uint64_t> drop;
  for (const slot& s : slots) {
    if (s.entry != nullptr && !keep(*s.entry)) drop.push_back(s.key);
  }
  for (const uint64_t key : drop) eraseAt(probe(key));
}

rtpCorrelator::rtpCorrelator(RTPCollector& m, MuteHook hook, const base::Clock& clock)
    : m(m), hook(std::move(hook)), clock(clock) {}

rtpCorrelator::~rtpCorrelator() = default;

std::unique_ptr<rtpCorrelator> newRTPCorrelator(RTPCollector& m, MuteHook hook,
                                                const base::Clock& clock) {
  return std::make_unique<rtpCorrelator>(m, std::move(hook), clock);
}

void rtpCorrelator::handlePortsNew(const store::PortsNewMsg& msg) {
  auto e = std::make_shared<rtpEntry>();
  e->callID = msg.CallID;
  e->srcIP = msg.SrcIP;
  e->dstIP = msg.DstIP;
  e->fromDomain = msg.FromDomain;
  e->toDomain = msg.ToDomain;
  e->registeredNS = base::toUnixNanos(clock.now());
  const auto announced = std::count_if(msg.PTMap.begin(), msg.PTMap.end(),
                                       [](const auto& kv) { return kv.first < 128; });
  e->slots.reserve(1 + static_cast<size_t>(announced));
  e->slots.emplace_back();
  for (const auto& [pt, info] : msg.PTMap) {  // ordered by payload type
    if (pt >= 128) continue;
    codecSlot& s = e->slots.emplace_back();
    s.pt = pt;
    s.name = info.Name;
    s.clockRate = info.ClockRate == 0 ? kDefaultClockRate : info.ClockRate;
    s.known = info.Name != kUnknownCodec;
  }

  // The entry is built before the lock is taken, so packets wait only for the map updates.
  std::lock_guard lock(mu);
  for (const auto& addr : msg.Addrs) {
    if (auto bin = rtp::MediaAddr::fromText(addr)) {
      local.insertOrAssign(*bin, e);
    } else {
      localText.insert_or_assign(addr, e);
    }
  }
}

void rtpCorrelator::handleCallState(std::stop_token, std::string_view payload) {
  auto msg = store::CallStateMsgFromJSON(payload);
  if (!msg || msg->State != "answered") return;
  const int64_t seen = base::toUnixNanos(clock.now());

  std::lock_guard lock(mu);
  // At is handed to the tracker; seen, read from this correlator's clock, is what Flush ages the
  // mark by.
  answeredAt.insert_or_assign(msg->CallID, answerMark{msg->At, seen});
  if (auto it = trackers.find(msg->CallID); it != trackers.end()) it->second->answeredNS = msg->At;
}

void rtpCorrelator::removeAddrLocked(const std::string& addr, const std::string& callID) {
  if (auto bin = rtp::MediaAddr::fromText(addr)) {
    // The call ID is compared because a newer call may have registered the same address since, and
    // its entry must survive the end of the old call.
    local.eraseUnless(*bin, [&](const rtpEntry& e) { return e.callID != callID; });
  } else {
    auto it = localText.find(addr);
    if (it != localText.end() && it->second->callID == callID) localText.erase(it);
  }
}

std::unique_ptr<rtpCorrelator::trackerEntry> rtpCorrelator::takeTrackerLocked(
    const std::string& callID) {
  auto it = trackers.find(callID);
  if (it == trackers.end()) return nullptr;
  std::unique_ptr<trackerEntry> t = std::move(it->second);
  trackers.erase(it);
  ++trackerEpoch;
  return t;
}

void rtpCorrelator::handleCallEnded(const std::string& callID,
                                    const std::vector<std::string>& addrs) {
  std::lock_guard lock(mu);
  for (const auto& a : addrs) removeAddrLocked(a, callID);
  answeredAt.erase(callID);
  if (auto t = takeTrackerLocked(callID)) emitQuality(std::stop_token{}, *t);
}

rtpCorrelator::trackerEntry& rtpCorrelator::trackerForLocked(rtpEntry& e) {
  if (e.tracker != nullptr && e.trackerEpoch == trackerEpoch) return *e.tracker;
  auto it = trackers.find(e.callID);
  if (it == trackers.end()) {
    auto t = std::make_unique<trackerEntry>();
    t->callID = e.callID;
    t->srcIP = e.srcIP;
    t->dstIP = e.dstIP;
    t->fromDomain = e.fromDomain;
    t->toDomain = e.toDomain;
    if (auto a = answeredAt.find(e.callID); a != answeredAt.end()) t->answeredNS = a->second.at;
    it = trackers.emplace(e.callID, std::move(t)).first;
  }
  e.tracker = it->second.get();
  e.trackerEpoch = trackerEpoch;
  return *e.tracker;
}

void rtpCorrelator::record(std::span<const uint8_t> payload, const rtp::MediaAddr& dst,
                           int64_t captureNs, const rtp::Header& h) {
  std::lock_guard lock(mu);
  rtpEntry* const found = local.find(dst);
  if (found == nullptr) return;
  rtpEntry& e = *found;
  codecSlot& slot = e.slotFor(h.PayloadType);

  trackerEntry& t = trackerForLocked(e);
  t.lastActivity = captureNs;
  // The first announced codec with a known name stands for the whole call; a later switch, or
  // packets of an unannounced type, do not change it.
  if (t.primaryCodec.empty() && slot.known) t.primaryCodec = slot.name;
  const rtp::AudioResult r =
      t.ft.UpdateAudio(payload, captureNs, slot.clockRate, slot.name, t.answeredNS, h);

  const auto series = [&](prometheus::Counter*& cached, CounterVec<kCallLabels + 1>& family) {
    // The series is created by the first packet that needs it, and later packets skip the label
    // lookup. This relies on the family keeping the series at a fixed address for as long as the
    // entry lives.
    if (cached == nullptr) {
      cached = &family.with(e.srcIP, e.dstIP, e.fromDomain, e.toDomain, slot.name);
    }
    return cached;
  };
  if (r.analyzed && r.silent) series(slot.silent, m.SilentPacketsTotal)->Increment();
  series(slot.packets, m.PacketsTotal)->Increment();
  series(slot.bytes, m.BytesTotal)->Increment(static_cast<double>(h.PayloadLen));
  if (h.Marker) {
    if (e.marker == nullptr) {
      e.marker = &m.MarkerEventsTotal.with(e.srcIP, e.dstIP, e.fromDomain, e.toDomain);
    }
    e.marker->Increment();
  }
}

// The address registrations stay, so a packet arriving later starts a new tracker for the same
// call, with no answer time because the mark is erased here. False means that there was no tracker
// or that it had too few packets.
bool rtpCorrelator::finalize(const std::string& callID) {
  std::lock_guard lock(mu);
  auto t = takeTrackerLocked(callID);
  if (!t) return false;
  answeredAt.erase(callID);
  return emitQuality(std::stop_token{}, *t);
}

void rtpCorrelator::Flush(base::TimePoint cutoff) {
  const int64_t cutoffNS = base::toUnixNanos(cutoff);
  std::lock_guard lock(mu);
  std::vector<std::unique_ptr<trackerEntry>> idle;
  for (auto it = trackers.begin(); it != trackers.end();) {
    if (it->second->lastActivity < cutoffNS) {
      idle.push_back(std::move(it->second));
      it = trackers.erase(it);
    } else {
      ++it;
    }
  }
  // One step covers the whole sweep. It must come before mu is released, or record would follow
  // cached pointers to trackers freed here.
  if (!idle.empty()) ++trackerEpoch;
  for (const auto& t : idle) {
    answeredAt.erase(t->callID);
    emitQuality(std::stop_token{}, *t);
  }

  // A registration is kept while its call has a tracker, and otherwise for as long as a call
  // may wait for its media: the offer's addresses are announced at the INVITE, long before
  // the callee answers and media flows to them.
  std::unordered_set<std::string> registered;
  // The predicate also notes which calls stay registered, so both address maps must be swept
  // before answeredAt, whose sweep spares the marks of those calls. With a cutoff of 100 and no
  // tracker, a registration from 90 goes and one from 100 stays.
  const auto keep = [&](const rtpEntry& e) {
    if (!trackers.contains(e.callID) && e.registeredNS < cutoffNS) return false;
    registered.insert(e.callID);
    return true;
  };
  local.eraseWhereNot(keep);
  std::erase_if(localText, [&](const auto& kv) { return !keep(*kv.second); });
  std::erase_if(answeredAt, [&](const auto& kv) {
    return kv.second.seenNS < cutoffNS && !trackers.contains(kv.first) &&
           !registered.contains(kv.first);
  });
}

bool rtpCorrelator::emitQuality(std::stop_token stop, const trackerEntry& t) {
  const rtp::FlowTracker& ft = t.ft;
  // A call with fewer than kMinQualityPackets packets leaves no observation in any of the families
  // below.
  if (ft.Packets() < kMinQualityPackets) return false;
  const auto& [src, dst, from, to] = std::tie(t.srcIP, t.dstIP, t.fromDomain, t.toDomain);
  const double loss = ft.LossRatio();
  m.Jitter.with(src, dst, from, to).Observe(ft.Jitter());
  m.LossRatio.with(src, dst, from, to).Observe(loss);
  if (ft.HasSilenceData()) {
    emitSilencePhase(stop, t, "answered", ft.SilenceRatio(), m.SilenceRatio);
    if (ft.PreAnswerHasData()) {
      emitSilencePhase(stop, t, "pre_answer", ft.PreAnswerSilenceRatio(), m.PreAnswerSilenceRatio);
    }
  }
  const std::string_view codec = t.primaryCodec.empty() ? kUnknownCodec : t.primaryCodec;
  m.MOS.with(src, dst, from, to, codec).Observe(rtp::CalcMOS(codec, loss));
  if (isOneWayAudio(ft)) m.OneWayAudioCallsTotal.with(src, dst, from, to).Increment();
  return true;
}

void rtpCorrelator::emitSilencePhase(std::stop_token stop, const trackerEntry& t,
                                     std::string_view phase, double ratio,
                                     HistogramVec<kCallLabels>& family) {
  family.with(t.srcIP, t.dstIP, t.fromDomain, t.toDomain).Observe(ratio);
  if (ratio < kMuteRatio) return;
  m.MuteCallsTotal.with(t.srcIP, t.dstIP, t.fromDomain, t.toDomain, phase).Increment();
  if (!hook) return;
  MuteEvent ev{t.callID, std::string(phase), ratio, t.srcIP, t.dstIP, t.fromDomain, t.toDomain};
  try {
    // The callers hold mu, so a slow hook run in place would stall packet counting. The thread
    // owns copies of the hook and the event, because the tracker is destroyed soon after and the
    // correlator may be gone too. The hook must not throw: an exception leaving a thread ends the
    // process.
    std::thread([hook = hook, stop, ev = std::move(ev)] { hook(stop, ev); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the observation is already counted, only the hook misses it.
  }
}

bool isOneWayAudio(const rtp::FlowTracker& ft) {
  bool active = false;
  bool silent = false;
  for (const auto& [ssrc, d] : ft.SilenceBySSRC()) {
    // Streams with too few analyzed packets have no say. A ratio between the two limits sets
    // neither flag, and a call whose streams are all silent is not one-way, since no stream is
    // active.
    if (d.Analyzed < kOneWayMinAnalyzed) continue;
    const double ratio = static_cast<double>(d.Silent) / static_cast<double>(d.Analyzed);
    if (ratio < kOneWayActiveBelow) active = true;
    if (ratio >= kOneWaySilentFrom) silent = true;
  }
  return active && silent;
}

}  // namespace tavrel::metrics
