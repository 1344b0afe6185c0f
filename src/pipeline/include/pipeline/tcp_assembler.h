// TCPAssembler: the seam between the packet loop and SIP-over-TCP stream reassembly.
//
// The pipeline owns one assembler built over its tcp_out queue by an AssemblerFactory (the
// tcpstream module's reassembler by default, see stream_assembler.h; fakes in tests); a factory
// that gives null makes the pipeline drop TCP segments. Every member is called on the packet
// thread or with the pipeline's state lock held, never concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "packet/packet.h"
#include "tcpstream/assembler.h"

namespace tavrel::pipeline {

// Framed SIP-over-TCP messages, each one byte sequence with the capture time of the segment
// that completed it.
using TCPMessage = tcpstream::FramedMessage;
using TCPQueue = tcpstream::MessageQueue;
inline constexpr size_t kTCPQueueCapacity = 256;

class TCPAssembler {
 public:
  virtual ~TCPAssembler() = default;
  // Feeds one TCP segment of a whole IPv4 or IPv6 datagram (reassembled if it came in
  // fragments) between src and dst. May wait while tcp_out is full.
  virtual void Assemble(const tcpstream::Endpoint& src, const tcpstream::Endpoint& dst,
                        const packet::TCP& tcp, int64_t capture_ns) = 0;
  // Pushes out data waiting since before cutoff past any gap; closes streams idle since then.
  virtual void FlushOlderThan(base::TimePoint cutoff) = 0;
  // Delivers everything held and ends every stream. When it returns, nothing more is written
  // to tcp_out.
  virtual void FlushAll() = 0;
};

using AssemblerFactory = std::function<std::unique_ptr<TCPAssembler>(TCPQueue& tcp_out)>;

}  // namespace tavrel::pipeline
