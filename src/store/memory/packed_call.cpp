/*
 * Builds and reads the single block behind a PackedCall. CallOnly and Of gather tick counts and
 * text views and hand them to Make, which writes the head, the set instants and the texts into one
 * allocation. Reading goes through ReadHead, after which TicksAt and TextAt work out positions
 * from times_set and len, so the layout in Make and in these two must change together.
 */
#include "store/packed_call.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace tavrel::store {

namespace {

constexpr size_t kMaxText = std::numeric_limits<uint16_t>::max();

std::string_view Cut(std::string_view s) {
  return s.substr(0, std::min(s.size(), kMaxText));
}

static_assert(sizeof(base::TimePoint::rep) <= sizeof(int64_t));

// The instant's own count, so that every instant comes back exactly as it was; the unset
// instant is the count 0.
int64_t Ticks(base::TimePoint t) {
  return t.time_since_epoch().count();
}
base::TimePoint FromTicks(int64_t n) {
  return base::TimePoint(base::TimePoint::duration(n));
}

}  // namespace

// The first pass sizes the block and completes the head, the second copies. A text must not exceed
// 65535 bytes, or its length would wrap: 65536 would be recorded as 0. Of ensures this with Cut.
PackedCall PackedCall::Make(const Head& head, const int64_t (&ticks)[kTimes],
                            const std::string_view (&texts)[kTexts]) {
  Head h = head;
  size_t size = sizeof(Head);
  for (int t = 0; t < kTimes; ++t) {
    if (ticks[t] == 0) continue;
    // With only kInvite (bit 0) and kUpdated (bit 5) set, times_set is 1 | 32 = 33.
    h.times_set = static_cast<uint8_t>(h.times_set | (1u << t));
    size += sizeof(int64_t);
  }
  for (int t = 0; t < kTexts; ++t) {
    h.len[t] = static_cast<uint16_t>(texts[t].size());
    size += texts[t].size();
  }
  PackedCall p;
  p.block_ = std::make_unique_for_overwrite<std::byte[]>(size);
  std::byte* at = p.block_.get();
  std::memcpy(at, &h, sizeof h);
  at += sizeof h;
  for (const int64_t n : ticks) {
    if (n == 0) continue;
    std::memcpy(at, &n, sizeof n);
    at += sizeof n;
  }
  for (const auto& t : texts) {
    // An empty view may have a null data(), which memcpy must not get even for 0 bytes.
    if (t.empty()) continue;
    std::memcpy(at, t.data(), t.size());
    at += t.size();
  }
  return p;
}

PackedCall PackedCall::CallOnly(base::TimePoint claimed_at) {
  if (claimed_at == base::TimePoint{}) return {};
  int64_t ticks[kTimes] = {};
  ticks[kUpdated] = Ticks(claimed_at);  // a record without dialog has no update of its own
  const std::string_view texts[kTexts] = {};
  return Make(Head{}, ticks, texts);
}

PackedCall PackedCall::Of(const dialog::Dialog& d) {
  Head h{};
  h.invite_cseq = d.invite_cseq;
  h.state = d.state;
  h.has_dialog = true;
  int64_t ticks[kTimes] = {};
  ticks[kInvite] = Ticks(d.invite_at);
  ticks[kRinging] = Ticks(d.ringing_at);
  ticks[kAnswer] = Ticks(d.answer_at);
  ticks[kBye] = Ticks(d.bye_at);
  ticks[kEnd] = Ticks(d.end_at);
  ticks[kUpdated] = Ticks(d.updated_at);
  ticks[kCancel] = Ticks(d.cancel_at);
  const std::string_view texts[kTexts] = {Cut(d.from_tag), Cut(d.to_tag), Cut(d.from_host),
                                          Cut(d.to_host)};
  return Make(h, ticks, texts);
}

// Requires a block; HasDialog and ClaimedAt test for one before calling this.
PackedCall::Head PackedCall::ReadHead() const {
  Head h;
  std::memcpy(&h, block_.get(), sizeof h);
  return h;
}

int64_t PackedCall::TicksAt(const Head& h, Time t) const {
  if ((h.times_set & (1u << t)) == 0) return 0;
  // Counts the set instants stored ahead of t: for times_set 33 and kUpdated, 33 & 31 leaves one
  // bit, so one 8-byte count is skipped.
  const int before = std::popcount(static_cast<unsigned>(h.times_set & ((1u << t) - 1)));
  int64_t n = 0;
  std::memcpy(&n, block_.get() + sizeof(Head) + before * sizeof(int64_t), sizeof n);
  return n;
}

// The view points into the block and lives no longer than it; Unpack copies it into the dialog's
// strings.
std::string_view PackedCall::TextAt(const Head& h, Text t) const {
  size_t offset = sizeof(Head) + std::popcount(h.times_set) * sizeof(int64_t);
  for (int i = 0; i < t; ++i) offset += h.len[i];
  return {reinterpret_cast<const char*>(block_.get()) + offset, h.len[t]};
}

bool PackedCall::HasDialog() const {
  return block_ != nullptr && ReadHead().has_dialog;
}

dialog::State PackedCall::State() const {
  return static_cast<dialog::State>(ReadHead().state);
}

// Requires a block, so EvictOlderThan asks HasDialog() first.
base::TimePoint PackedCall::UpdatedAt() const {
  const Head h = ReadHead();
  return FromTicks(TicksAt(h, kUpdated));
}

base::TimePoint PackedCall::ClaimedAt() const {
  if (block_ == nullptr) return {};
  const Head h = ReadHead();
  return FromTicks(TicksAt(h, kUpdated));
}

dialog::Dialog PackedCall::Unpack(std::string_view call_id) const {
  const Head h = ReadHead();
  dialog::Dialog d;
  d.call_id = call_id;
  d.from_tag = TextAt(h, kFromTag);
  d.to_tag = TextAt(h, kToTag);
  d.state = static_cast<dialog::State>(h.state);
  d.from_host = TextAt(h, kFromHost);
  d.to_host = TextAt(h, kToHost);
  d.invite_at = FromTicks(TicksAt(h, kInvite));
  d.ringing_at = FromTicks(TicksAt(h, kRinging));
  d.answer_at = FromTicks(TicksAt(h, kAnswer));
  d.bye_at = FromTicks(TicksAt(h, kBye));
  d.end_at = FromTicks(TicksAt(h, kEnd));
  d.updated_at = FromTicks(TicksAt(h, kUpdated));
  d.cancel_at = FromTicks(TicksAt(h, kCancel));
  d.invite_cseq = h.invite_cseq;
  return d;
}

}  // namespace tavrel::store
