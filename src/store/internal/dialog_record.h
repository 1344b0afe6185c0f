// The dialog record as the backends keep it, and the small helpers the in-memory and Redis
// stores share. Internal to the store backends: the rest of the system sees dialog::Dialog and
// the Store interface only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "dialog/dialog.h"

namespace tavrel::store {

// The serialised form of a dialog::Dialog. JSON keys in field order: call_id, from_tag, to_tag,
// state, from_host, to_host, invite_at, ringing_at, answer_at, bye_at, end_at, updated_at,
// cancel_at, invite_cseq. The last two came later: records without them read as 0.
struct DialogDTO {
  std::string call_id;
  std::string from_tag;
  std::string to_tag;
  uint8_t state = 0;
  std::string from_host;
  std::string to_host;
  int64_t invite_at = 0;
  int64_t ringing_at = 0;
  int64_t answer_at = 0;
  int64_t bye_at = 0;
  int64_t end_at = 0;
  int64_t updated_at = 0;
  int64_t cancel_at = 0;
  uint32_t invite_cseq = 0;
  friend bool operator==(const DialogDTO&, const DialogDTO&) = default;
};

std::string ToJSON(const DialogDTO& d);
// Fails on a payload that is not an object of the expected shape; never throws.
base::Result<DialogDTO> DialogDTOFromJSON(std::string_view text);

// 0 for the unset (zero) instant, else nanoseconds since the Unix epoch.
int64_t TimeToNano(base::TimePoint t);
// The unset instant for 0 or less, else the instant ns after the epoch.
base::TimePoint NanoToTime(int64_t ns);

DialogDTO ToDialogDTO(const dialog::Dialog& d);
dialog::Dialog FromDialogDTO(const DialogDTO& d);

}  // namespace tavrel::store
