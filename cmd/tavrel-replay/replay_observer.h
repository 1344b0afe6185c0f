// What the replay tool does with each packet before the pipeline handles it.
//
// SIP messages carry their own capture time, but the store and the correlator stamp what they
// keep (claims, media registrations) with a clock, and in a replay that clock must read the
// capture time of the SIP message being recorded, or eviction would age them by the wall clock.
// So ReplayObserver, which the pipeline shows every packet on the packet thread just before
// handling it, sets the clock to the capture time of each packet that may carry SIP (a UDP
// payload that may start a SIP message, a TCP segment, an IP fragment; IPv6 ones only when the
// replay handles IPv6), whatever the threads' timing. (SIP over TCP is recorded on the packet
// thread as well: see SyncTCPAssembler in replay.cpp.)
//
// It also counts packets and bytes and shows progress on a terminal.
// Thread-safety: one observer per pipeline, used on its packet thread only; Counters are read
// once the pipelines have returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "pipeline/pipeline.h"

namespace tavrel::replay {

// Packets and bytes read so far, over all files; the highest capture time seen.
struct Counters {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  int64_t last_capture_ns = 0;
};

class ReplayObserver final : public pipeline::PacketObserver {
 public:
  // progress: write "packets, percent of the file" to standard error, a few times a second,
  // and a last line when the observer is destroyed. ipv6: IPv6 packets are handled.
  ReplayObserver(base::ManualClock& clock, Counters& counters, std::string path, uint64_t file_size,
                 bool progress, bool ipv6);
  ~ReplayObserver() override;
  ReplayObserver(const ReplayObserver&) = delete;
  ReplayObserver& operator=(const ReplayObserver&) = delete;

  void Observe(const packet::Packet& p) override;

 private:
  void ShowProgress();

  base::ManualClock& clock_;
  Counters& counters_;
  const std::string path_;
  const uint64_t file_size_;
  const bool progress_;
  const bool ipv6_;
  uint64_t packets_ = 0;  // of this file
  // Classic pcap: a 24-byte file header and 16 bytes before each record. Close enough for a
  // progress figure on other formats too.
  uint64_t offset_ = 24;
  std::chrono::steady_clock::time_point next_show_;
};

}  // namespace tavrel::replay
