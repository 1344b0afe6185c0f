// Capture-time plumbing of the replay tool.
//
// The recorder stamps dialogs, activity and call-state messages with its clock, and in a replay
// that clock must read the capture time of the SIP message being recorded. The pipeline hands
// the recorder no time with a SIP message, so ReplaySource puts the time into the packet
// stream itself: before every packet that may carry SIP (a UDP payload that may start a SIP
// message, a TCP segment, an IPv4 fragment) it inserts a clock mark, a tiny RTP datagram to
// the address 0.0.0.0:0 with a marker SSRC, stamped with that packet's capture time.
// ClockedRecorder, between the pipeline and the real recorder, consumes the marks by setting
// the clock and forwards everything else. A mark is handled on the packet thread in stream
// order, so the clock is right for every SIP message of UDP, whatever the threads' timing.
// (SIP over TCP is recorded on the packet thread as well: see syncTCPAssembler in replay.cpp.)
//
// ReplaySource also counts packets and bytes and shows progress on a terminal.
// Frame buffers make the round trip: the feeder takes those the pipeline has given back to
// its queue and hands them to the file reader's queue, so a replay allocates no frame memory
// once warmed up.
// Thread-safety: ReplaySource's feeder thread is the only producer of its queue; the counters
// are atomic. ClockedRecorder adds no state beyond the clock, which is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "capture/capture.h"
#include "pipeline/recorder.h"

namespace tavrel::replay {

// Packets and bytes read so far, over all files; the highest capture time seen.
struct Counters {
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int64_t> lastCaptureNs{0};
};

class ReplaySource final : public capture::Source {
 public:
  // progress: write "packets, percent of the file" to standard error, a few times a second.
  ReplaySource(std::unique_ptr<capture::Source> file, std::string path, uint64_t fileSize,
               Counters& counters, bool progress);
  ~ReplaySource() override;

  capture::PacketQueue& Packets() override;
  base::Result<capture::CaptureStats> Stats() override { return file_->Stats(); }
  void Close() override;
  int linkType() const override { return file_->linkType(); }

 private:
  void feed(std::stop_token stop);

  const std::unique_ptr<capture::Source> file_;
  const std::string path_;
  const uint64_t fileSize_;
  Counters& counters_;
  const bool progress_;
  capture::PacketQueue out_;
  std::once_flag started_;
  std::jthread feeder_;
};

// Whether the pipeline may hand this packet's content to the recorder's Record.
bool mayCarrySIP(const packet::Packet& p);

// A clock mark stamped with captureNs.
packet::Packet clockMark(int64_t captureNs);

class ClockedRecorder final : public pipeline::Recorder {
 public:
  ClockedRecorder(pipeline::Recorder& inner, base::ManualClock& clock)
      : inner_(inner), clock_(clock) {}

  base::Status Record(const sipmsg::Message& m, std::string_view transport, std::string_view srcIP,
                      std::string_view dstIP) override {
    return inner_.Record(m, transport, srcIP, dstIP);
  }
  void RecordRTP(std::span<const uint8_t> payload, const rtp::MediaAddr& dst, int64_t captureNs,
                 const rtp::Header& h) override;
  void Flush(base::TimePoint cutoff) override { inner_.Flush(cutoff); }

 private:
  pipeline::Recorder& inner_;
  base::ManualClock& clock_;
};

}  // namespace tavrel::replay
