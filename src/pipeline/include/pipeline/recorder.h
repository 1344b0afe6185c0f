// Recorder: what the packet pipeline hands its findings to.
//
// The pipeline calls Record for every SIP message (UDP from the packet thread, TCP from the TCP
// message consumer, so possibly at the same time), RecordRTP for every UDP datagram that is not
// SIP but parses as RTP (packet thread only), and Flush from maintenance. Implementations lock
// for themselves. The call recorder of the metrics module implements it; tests use fakes.
//
// The packet thread announces itself: AttachPacketThread before its first packet,
// DetachPacketThread after its last. In between, the media state is the packet thread's alone
// (RecordRTP takes no lock); work that other threads give the recorder for it waits in an inbox
// that the packet thread empties in RecordRTP and in Poll, which it calls between batches and
// whenever the capture is idle (at least every few milliseconds). Detach empties the inbox.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "rtp/header.h"
#include "rtp/media_addr.h"
#include "sipmsg/message.h"

namespace tavrel::pipeline {

class Recorder {
 public:
  virtual ~Recorder() = default;
  // transport is "udp" or "tcp"; the addresses are dotted decimal (IPv6: RFC 5952 text) for UDP
  // and empty for TCP;
  // at is the message's capture time (for TCP, that of the segment that completed it). The
  // views are only valid during the call.
  virtual base::Status Record(const sipmsg::Message& m, std::string_view transport,
                              std::string_view src_ip, std::string_view dst_ip,
                              base::TimePoint at) = 0;
  // payload is a view into the captured packet, valid only during the call; dst is the
  // datagram's destination; capture_ns the capture time in nanoseconds since the Unix epoch.
  virtual void RecordRTP(std::span<const uint8_t> payload, const rtp::MediaAddr& dst,
                         int64_t capture_ns, const rtp::Header& h) = 0;
  // Evicts calls idle since before cutoff, and calls not answered yet idle since before
  // early_cutoff.
  virtual void Flush(base::TimePoint cutoff, base::TimePoint early_cutoff) = 0;

  virtual void AttachPacketThread() {}
  virtual void Poll() {}
  virtual void DetachPacketThread() {}
};

}  // namespace tavrel::pipeline
