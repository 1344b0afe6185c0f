// PacketSink: where a capture source hands its packets, on the thread that reads it.
//
// A source calls OnPacket once per packet, in capture order, on the calling (packet) thread.
// The packet's bytes belong to the source (libpcap's buffer or the source's frame ring) and
// are valid only during the call: a sink that keeps anything copies it. ReadResult tells the
// reader why a read returned. FuncSink adapts a callable, for tests and tools.
#pragma once

#include <utility>

#include "packet/packet.h"

namespace tavrel::capture {

class PacketSink {
 public:
  virtual void OnPacket(const packet::Packet& p) = 0;

 protected:
  ~PacketSink() = default;
};

enum class ReadResult {
  kPackets,  // packets were delivered; more may follow
  kIdle,     // nothing arrived within the wait
  kEnd,      // the capture has ended; this read delivered the last packets, if any
};

template <typename F>
class FuncSink final : public PacketSink {
 public:
  explicit FuncSink(F f) : f_(std::move(f)) {}
  void OnPacket(const packet::Packet& p) override { f_(p); }

 private:
  F f_;
};

}  // namespace tavrel::capture
