// Assembler: rebuilds each direction of each TCP connection as an ordered byte stream and frames
// SIP messages out of it onto one queue (the pipeline's tcp_out).
//
// A stream is one direction of one connection, keyed by (source address, destination address,
// source port, destination port); addresses of either family (Endpoint). A stream whose first
// segment is a SYN starts right after it; one first seen without a SYN holds its data until a flush
// gives up waiting for the start. In-order data goes at once to the stream's framer (framer.h);
// data beyond a gap is held until the gap fills or a flush skips it; data already delivered is
// never delivered again; a FIN or RST in order ends the stream. A later segment on the same
// addresses and ports starts a new stream, and so does a SYN with a new initial sequence number on
// a stream that began with a SYN (the old connection ended unseen).
//
// Framing runs on the calling thread when data is handed over: there is no thread per stream.
// Each framed message is sent to the queue with a blocking send, so a full queue makes the
// caller wait; messages of one stream keep their order. FlushAll delivers synchronously: when
// it returns, nothing more is written to the queue until the next Assemble.
//
// Untrusted input is bounded (Limits): the number of streams, the out-of-order bytes and
// segments a stream holds (over the bound, the stream's first gap is skipped), and the bytes
// held by all streams together, out-of-order data and partial messages alike (over the bound,
// the stream idle longest among those holding bytes has its first gap skipped, or is closed
// when it holds only a partial message). A new stream beyond max_streams closes the stream idle
// longest. Framing bounds are in FramerLimits.
//
// Thread-safety: not safe for concurrent use. Assemble, FlushOlderThan, FlushAll and Stats
// must be serialised by the caller (one thread, or one lock around all of them); StreamCount
// may be read from any thread. The queue must outlive the Assembler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/ip_text.h"
#include "packet/packet.h"
#include "tcpstream/framer.h"

namespace tavrel::tcpstream {

// One framed SIP message and the capture time (nanoseconds since the Unix epoch) of the segment
// whose bytes completed it: the instant the message as a whole was on the wire.
struct FramedMessage {
  std::vector<uint8_t> bytes;
  int64_t capture_ns = 0;
};

using MessageQueue = base::Channel<FramedMessage>;

// The address of one end of a connection: IPv6, or IPv4 held IPv4-mapped (::ffff:a.b.c.d).
struct Endpoint {
  base::IPv6Bytes ip{};
  static Endpoint FromIPv4(uint32_t host_order) {
    return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, static_cast<uint8_t>(host_order >> 24),
             static_cast<uint8_t>(host_order >> 16), static_cast<uint8_t>(host_order >> 8),
             static_cast<uint8_t>(host_order)}};
  }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Limits {
  size_t initial_streams = 1024;  // table room and stream records ready from the start
  size_t max_streams = 65536;
  size_t max_held_per_stream = 256 * 1024;       // out-of-order payload bytes one stream holds
  size_t max_segments_per_stream = 512;          // out-of-order segments one stream holds
  size_t max_buffered_total = 64 * 1024 * 1024;  // held and partial-message bytes, all streams
  FramerLimits framer;
};

struct AssemblerStats {
  int64_t streams = 0;
  uint64_t buffered_bytes = 0;  // accounted bytes: held segments (with overhead) and partials
  uint64_t held_segments = 0;
  uint64_t messages_framed = 0;
  uint64_t messages_dropped = 0;      // over a framing bound
  uint64_t messages_undelivered = 0;  // the queue was already closed
  uint64_t gaps_forced = 0;           // gaps skipped because a byte bound was hit
  uint64_t streams_evicted = 0;       // streams closed because a bound was hit
};

// The reassembler's diagnostic switches (assembly_debug_log, assembly_memuse_log): per-segment
// and per-stream events, and memory use at every flush and whenever a bound is hit. Both log at
// DEBUG and only when the log level lets DEBUG through. Safe on any thread.
void SetDebugLog(bool on);
void SetMemuseLog(bool on);

class Assembler {
 public:
  explicit Assembler(MessageQueue& out, Limits limits = {});
  ~Assembler();
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  // Feeds one TCP segment: the IPv4 addresses of its datagram, its header and payload, and the
  // capture time in nanoseconds since the Unix epoch. Segments without SYN, FIN, RST and
  // payload are ignored. May wait while the queue is full.
  void Assemble(const packet::IPv4& ip, const packet::TCP& tcp, int64_t capture_ns);
  // The same for a segment between src and dst, of either family.
  void Assemble(const Endpoint& src, const Endpoint& dst, const packet::TCP& tcp,
                int64_t capture_ns);

  // Gives up waiting for data that was due before cutoff: for each stream, while its earliest
  // held segment arrived before cutoff, the gap before it is skipped and it is delivered with
  // what follows contiguously; then a stream holding nothing whose last segment arrived before
  // cutoff is closed (a partial message in it is dropped).
  void FlushOlderThan(int64_t cutoff_ns);
  void FlushOlderThan(std::chrono::system_clock::time_point cutoff);

  // Delivers everything held, skipping all gaps, and closes every stream.
  void FlushAll();

  // Streams open now.
  int64_t StreamCount() const;

  AssemblerStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An Assembler with the default limits over out (the pipeline's tcp_out, capacity 256).
std::unique_ptr<Assembler> NewAssembler(MessageQueue& out);

}  // namespace tavrel::tcpstream
