// CallRecord: what this node knows of one call it counted, once the call has ended or was
// evicted, and the Sink that takes such records.
//
// The recorder fills the signalling part when the call ends; the correlator adds the media part
// when it has finalised the call's RTP. ToJSON gives the record as one line of JSON (the README
// lists every key). Plain values; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::callrecords {

// The RTP of one direction of a call, as measured at its end.
struct DirectionMedia {
  std::string direction;  // "to_caller" or "to_callee": where the packets were sent
  std::string codec;      // the first voice codec seen, or "unknown"
  uint64_t packets = 0;
  int64_t lost = 0;  // expected by sequence numbers and not received; 0 when none
  double loss_ratio = 0;
  double jitter_seconds = 0;
  double mos = 0;
  std::optional<double> silence_ratio;  // absent when no payload of the direction was analysed
};

// A call's media, present when the call carried at least 2 RTP packets on this node.
struct Media {
  std::vector<DirectionMedia> directions;  // those that carried packets
  bool one_way_audio = false;
  std::vector<std::string> mute_phases;  // "answered", "pre_answer": phases judged mute
};

struct CallRecord {
  std::string call_id;
  int64_t start_ns = 0;  // capture time of the first INVITE, Unix nanoseconds
  std::string src_ip;
  std::string dst_ip;
  std::string from_domain;
  std::string to_domain;
  // "answered", "failed", "canceled", "unknown" for an ended call; "evicted" for a call that
  // went idle and was dropped before it ended.
  std::string outcome;
  std::string state;         // the dialog's state at the end ("terminated", ..., "calling")
  int64_t final_status = 0;  // final response to the INVITE; 0 when not known
  std::optional<int64_t> post_dial_delay_ns;
  std::optional<int64_t> setup_time_ns;
  std::optional<int64_t> duration_ns;
  std::optional<Media> media;
  // Answered, expected media on this node, and carried fewer than 2 RTP packets.
  bool no_media = false;
  std::string node_id;
};

// The record as one line of JSON with its newline. Text that is not valid UTF-8 has each bad
// byte replaced by U+FFFD.
std::string ToJSON(const CallRecord& r);

// "2006-01-02T15:04:05.123456789Z": UTC, always nine fractional digits.
std::string FormatRFC3339Nano(int64_t unix_ns);

// Takes finished calls' records. Write must not block: it is called on the packet thread and
// on whichever thread ends or evicts a call. Implementations lock for themselves.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(CallRecord r) = 0;
};

}  // namespace tavrel::callrecords
