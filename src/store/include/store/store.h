// Store: the call state that monitor nodes may share, behind one abstract interface.
//
// It holds the stored dialog of each call, the ownership claim that decides which node counts a
// call, the map between RTP media addresses ("a.b.c.d:port", "[v6]:port") and calls, small
// RTPMeta records, and a publish/subscribe bus for the cluster messages below. MemoryStore
// (memory_store.h) serves a single node; the Redis store shares everything between nodes.
//
// Every Store operation is safe to call from several threads at once and never calls back into
// the caller. A missing record is never an error: reads report that nothing is there. Records
// and messages here are plain values; instants in them are int64 nanoseconds since the Unix
// epoch, 0 meaning "not set". The JSON functions never throw: encoders always succeed,
// decoders return an Error for a payload that is not an object of the expected shape.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/shared_text.h"
#include "dialog/dialog.h"

namespace tavrel::store {

// Pub/sub channels of the cluster messages.
inline constexpr std::string_view kChannelPortsNew = "tavrel:ports:new";
inline constexpr std::string_view kChannelCallState = "tavrel:call:state";
inline constexpr std::string_view kChannelCallEnded = "tavrel:call:ended";

// Room of every subscriber queue; a payload that does not fit is dropped for that subscriber.
inline constexpr size_t kSubscriberQueueCapacity = 64;

// Published bytes, shared read-only by every subscriber that receives them.
using Payload = std::shared_ptr<const std::string>;
using PayloadChannel = base::Channel<Payload>;

// ---- Records -------------------------------------------------------------------------------

// What is known of one RTP payload type. JSON {"name","clock_rate"}.
struct CodecInfo {
  std::string name;
  uint32_t clock_rate = 0;
  friend bool operator==(const CodecInfo&, const CodecInfo&) = default;
};

// A small record kept per key. JSON {"src_ip","media_addr","registered_at"}.
struct RTPMeta {
  std::string src_ip;
  std::string media_addr;
  int64_t registered_at = 0;
  friend bool operator==(const RTPMeta&, const RTPMeta&) = default;
};

// One call removed by EvictOlderThan; never serialised. Addrs are the media addresses that
// were mapped to the call, handed over to the caller.
struct EvictedEntry {
  std::string call_id;
  ::tavrel::dialog::State state = dialog::kStateCalling;
  std::vector<std::string> addrs;
  friend bool operator==(const EvictedEntry&, const EvictedEntry&) = default;
};

// ---- Cluster messages ----------------------------------------------------------------------
// An empty list or map is written as null (this model does not tell absent from empty);
// readers take null and [] / {} alike.

// The media addresses one SDP body of a call announced. Published on kChannelPortsNew.
struct PortsNewMsg {
  base::SharedText call_id;             // call_id (shared with the sender's tables)
  std::vector<std::string> addrs;       // addrs
  int64_t ttl_seconds = 0;              // ttl_seconds
  std::string src_ip;                   // src_ip ("" for SIP over TCP)
  std::string dst_ip;                   // dst_ip
  std::string from_domain;              // from_domain
  std::string to_domain;                // to_domain
  std::map<uint8_t, CodecInfo> pt_map;  // pt_map, keys written as decimal text
  // side: whose SDP this is, "caller" or "callee" ("" from nodes that do not say), so that media
  // to these addresses is told apart by direction.
  std::string side;
  // direction: of the SDP's primary audio stream ("sendrecv", "sendonly", "recvonly",
  // "inactive"; "inactive" too for a 0.0.0.0 connection address; "" when not given).
  std::string direction;
  friend bool operator==(const PortsNewMsg&, const PortsNewMsg&) = default;
};

// A dialog changed state. Published on kChannelCallState.
struct CallStateMsg {
  base::SharedText call_id;  // call_id (shared with the sender's tables)
  std::string state;         // state: dialog::String of the new state
  int64_t at = 0;            // at
  friend bool operator==(const CallStateMsg&, const CallStateMsg&) = default;
};

// A call this node owned ended or was evicted. Published on kChannelCallEnded.
struct CallEndedMsg {
  std::string call_id;             // call_id
  std::vector<std::string> addrs;  // addrs
  friend bool operator==(const CallEndedMsg&, const CallEndedMsg&) = default;
};

// ---- JSON ----------------------------------------------------------------------------------
// Keys in the order listed above, every key written. Text that is not valid UTF-8 is written
// with U+FFFD in place of each bad byte. Readers ignore unknown keys, leave missing or null
// keys at their zero value, and fail on anything else that does not fit the field.

std::string ToJSON(const RTPMeta& m);
std::string ToJSON(const PortsNewMsg& m);
std::string ToJSON(const CallStateMsg& m);
std::string ToJSON(const CallEndedMsg& m);

base::Result<RTPMeta> RTPMetaFromJSON(std::string_view text);
base::Result<PortsNewMsg> PortsNewMsgFromJSON(std::string_view text);
base::Result<CallStateMsg> CallStateMsgFromJSON(std::string_view text);
base::Result<CallEndedMsg> CallEndedMsgFromJSON(std::string_view text);

// ---- Operations ----------------------------------------------------------------------------

// One store operation with its arguments and, once run, its results; what a caller hands to
// Store::Execute (usually through a Worker) instead of calling the method itself, so that a
// batch of them can share one round trip.
struct Op {
  enum class Kind : uint8_t {
    kClaimDialog,     // key: call id, value: node id; result: claimed
    kGetDialog,       // key: call id; result: dialog
    kSetDialog,       // dialog: what to store
    kSetMediaCallID,  // key: media address, value: call id
    kGetMediaAddrs,   // key: call id; result: addrs
    kPublish,         // key: channel, value: payload
  };
  Kind kind = Kind::kGetDialog;
  std::string key;
  std::string value;
  std::chrono::nanoseconds ttl{0};
  std::optional<dialog::Dialog> dialog;

  base::Status status;  // the operation's error, if any; the results below are unset then
  bool claimed = false;
  std::vector<std::string> addrs;

  // Called once the operation has run (or could not be queued), with the results in place.
  std::function<void(Op&)> done;
};

// "claim_dialog", "get_dialog", "set_dialog", "set_media_call_id", "get_media_addrs",
// "publish": the op label of the store's error counter.
std::string_view OpName(Op::Kind k);

// ---- Interface -----------------------------------------------------------------------------

// TTL arguments: the lifetime of the record written, counted from that write, where the
// implementation honours it. An error means the backing store could not be reached or used.
class Store {
 public:
  virtual ~Store() = default;

  // Makes node_id the owner of the call when nobody holds a claim on it and returns true; with a
  // claim present returns whether it is node_id's and changes nothing. Asking again is harmless:
  // a claim whose first reply was lost (and retried) still finds this node the owner. A store
  // that keeps the call's key may share call_id's text.
  virtual base::Result<bool> ClaimDialog(const base::SharedText& call_id, std::string_view node_id,
                                         std::chrono::nanoseconds ttl) = 0;

  // Stores a copy of d under d.call_id, replacing what was there.
  virtual base::Status SetDialog(const dialog::Dialog& d, std::chrono::nanoseconds ttl) = 0;

  // An independent copy of the stored dialog, or nothing.
  virtual base::Result<std::optional<dialog::Dialog>> GetDialog(std::string_view call_id) = 0;

  // Maps media_addr to the call and adds it (once) to the call's address set. A store that keeps
  // the call's key may share call_id's text.
  virtual base::Status SetMediaCallID(std::string_view media_addr, const base::SharedText& call_id,
                                      std::chrono::nanoseconds ttl) = 0;

  // The call media_addr is mapped to, or nothing.
  virtual base::Result<std::optional<std::string>> GetCallIDForMedia(
      std::string_view media_addr) = 0;

  // The call's media addresses in no particular order; empty when there are none.
  virtual base::Result<std::vector<std::string>> GetMediaAddrsForCall(std::string_view call_id) = 0;

  // Keeps one RTPMeta per key, replaced as a whole.
  virtual base::Status SetRTPMeta(std::string_view key, const RTPMeta& meta,
                                  std::chrono::nanoseconds ttl) = 0;
  virtual base::Result<std::optional<RTPMeta>> GetRTPMeta(std::string_view key) = 0;

  // Removes the call's dialog, claim, RTPMeta under the call identifier and address set.
  virtual base::Status ExpireCall(std::string_view call_id) = 0;

  // Removes every call whose stored dialog's updated_at lies strictly before cutoff, with
  // everything kept for it, and returns one entry per removed call. A store whose records
  // expire by themselves returns an empty list.
  virtual base::Result<std::vector<EvictedEntry>> EvictOlderThan(base::TimePoint cutoff) = 0;

  // Best-effort delivery to the channel's current subscribers; never waits for a slow one (a
  // full queue misses the payload).
  virtual base::Status Publish(std::stop_token stop, std::string_view channel,
                               std::string_view payload) = 0;

  // A queue (room for kSubscriberQueueCapacity payloads) receiving, in order, what is
  // published on the channel from now on. It is closed when stop fires or the subscription
  // fails; a closed queue means no more payloads will come.
  virtual base::Result<std::shared_ptr<PayloadChannel>> Subscribe(std::stop_token stop,
                                                                  std::string_view channel) = 0;

  // Runs ops in order, setting each one's status and results (done is not called). A backend
  // that can sends them in one exchange; this one calls the methods above one by one.
  virtual void Execute(std::span<Op> ops);

  // Releases the backing store's resources.
  virtual base::Status Close() = 0;
};

}  // namespace tavrel::store
