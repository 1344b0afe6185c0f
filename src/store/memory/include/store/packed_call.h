// PackedCall: the in-memory store's record of one call in a single heap block: when the call was
// claimed or, once a dialog is stored, the dialog's fixed fields and its texts back to back but
// for the Call-ID, which the store keeps as the call's key.
//
// A dialog::Dialog keeps five std::string members and seven 8-byte instants; with a map key of
// its own, a call held as a Dialog costs several allocations and about 500 bytes. Packed, a call
// costs one block: a 20-byte head, 8 bytes per instant that is set (two for a call not answered
// yet) and its texts. A call neither claimed nor stored has no block at all. A stored dialog is
// immutable: a new one replaces the block. Plain value type, not thread-safe; the store guards
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "dialog/dialog.h"

namespace tavrel::store {

class PackedCall {
 public:
  PackedCall() = default;

  // A call without a stored dialog, claimed at claimed_at (unset: not claimed, and no block).
  static PackedCall CallOnly(base::TimePoint claimed_at = {});
  // d as stored, its Call-ID aside; its texts are cut to 65535 bytes each (a SIP parser never
  // gives longer ones).
  static PackedCall Of(const dialog::Dialog& d);

  bool HasDialog() const;
  // Requires HasDialog(): the dialog, with call_id as its Call-ID.
  dialog::Dialog Unpack(std::string_view call_id) const;
  dialog::State State() const;
  base::TimePoint UpdatedAt() const;
  // Requires !HasDialog(): the instant given to CallOnly.
  base::TimePoint ClaimedAt() const;

 private:
  // The head is followed by the tick counts of the instants that are set (a bit each in
  // times_set), in the order of the Time enumerators, then by the texts in the order of Text.
  enum Text { kFromTag, kToTag, kFromHost, kToHost, kTexts };
  enum Time { kInvite, kRinging, kAnswer, kBye, kEnd, kUpdated, kCancel, kTimes };
  struct Head {
    uint32_t invite_cseq;
    uint16_t len[kTexts];
    uint8_t state;
    bool has_dialog;
    uint8_t times_set;
  };

  static PackedCall Make(const Head& h, const int64_t (&ticks)[kTimes],
                         const std::string_view (&texts)[kTexts]);
  Head ReadHead() const;
  int64_t TicksAt(const Head& h, Time t) const;
  std::string_view TextAt(const Head& h, Text t) const;

  std::unique_ptr<std::byte[]> block_;
};

}  // namespace tavrel::store
