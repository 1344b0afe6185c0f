// gencalls: writes a capture file of synthetic SIP calls over UDP, for tests and benchmarks.
//
// Each call is INVITE (with SDP), 180, 200 (with SDP), ACK, then G.711 mu-law RTP in both
// directions every 20 ms for the media duration, then BYE and its 200. Calls start spread over
// a window and run concurrently. A share of the RTP streams carries digital silence, a share
// loses packets at random. Frames are Ethernet/IPv4/UDP in a classic pcap file with nanosecond
// time stamps, written in time order. The output depends only on the Options: the same seed
// gives the same bytes.
//
// Call i uses caller 10.1.x.y and callee 10.2.x.y (x.y = i + 1), SIP port 5060 on both sides,
// and RTP ports 16384 + 2 * (i % 8192) on the caller and 32768 + 2 * (i % 8192) on the callee.
// With peers N > 0 the SIP runs between N hosts on each side instead, as behind a few SBCs or
// trunks: call i signals from 10.3.0.k to 10.4.0.k (k = i % N + 1; URIs, Via and Contact name
// them), while its media addresses stay its own.
// With ipv6 the same calls run over IPv6 (Ethernet/IPv6/UDP with checksums): every address
// a.b.c.d becomes 2001:db8::a.b.c.d (IPv6Of), in bracketed form in URIs and Via headers and as
// "IN IP6" in SDP; everything else, random draws included, stays as it is.
// Plain functions; safe on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::gencalls {

// A media case scripts one fault into every call instead of the random shares, so that a test
// can check the figures of exactly that situation against figures worked out by hand.
enum class MediaCase {
  kNone,
  kLossToCallee,    // toward the callee, every 20th packet (the 11th, 31st, ...) is lost
  kJitterToCaller,  // toward the caller, every other packet (the 2nd, 4th, ...) is 10 ms late
  kNoneToCaller,    // the callee sends nothing
  kHold,  // right after the ACK the caller holds the call (re-INVITE sendonly, 200 recvonly);
          // the callee sends nothing
  kReorderedFirst,  // toward the callee, the first two packets arrive in swapped order
  kDTMFFirst,       // toward the caller, the first 5 packets are telephone events (PT 101)
  kSSRCChange,      // toward the callee, the stream restarts halfway with a new SSRC and sequence
};

// The case of a name ("loss-to-callee", "jitter-to-caller", "none-to-caller", "hold",
// "reordered-first", "dtmf-first", "ssrc-change"; "none" for kNone); nullopt when unknown.
std::optional<MediaCase> MediaCaseNamed(std::string_view name);

struct Options {
  int calls = 10;                                             // 1 to 65000
  std::chrono::nanoseconds media = std::chrono::seconds(10);  // RTP time per call
  std::chrono::nanoseconds spread = std::chrono::seconds(1);  // call starts spread over this
  double silent_share = 0;  // share of RTP streams that carry silence, 0 to 1
  double lossy_share = 0;   // share of RTP streams that lose packets, 0 to 1
  double loss_rate = 0.05;  // chance that a lossy stream loses each packet, 0 to 1
  uint64_t seed = 1;
  int64_t start_ns = int64_t{1'700'000'000} * 1'000'000'000;  // time of the first INVITE
  MediaCase media_case = MediaCase::kNone;
  bool ipv6 = false;
  int peers = 0;  // 0: every call signals between its own addresses; else 1 to 65000
};

// The IPv6 address an IPv4 address (host order) stands for with Options::ipv6: 2001:db8:: with
// the IPv4 address in its last 32 bits.
std::array<uint8_t, 16> IPv6Of(uint32_t ipv4);

struct Summary {
  uint64_t packets = 0;
  uint64_t sip_messages = 0;
  uint64_t rtp_packets = 0;
  uint64_t rtp_lost = 0;  // RTP packets a lossy stream did not send
  uint64_t silent_streams = 0;
  uint64_t lossy_streams = 0;
  uint64_t bytes = 0;  // frame bytes
};

// Checks the options; the error names the first bad one.
base::Status Validate(const Options& o);

// Writes the capture to path. Errors: "gencalls: <option> ..." for bad options, "write %q:
// <reason>" when the file cannot be written.
base::Result<Summary> WriteCalls(const Options& o, const std::string& path);

}  // namespace tavrel::gencalls
