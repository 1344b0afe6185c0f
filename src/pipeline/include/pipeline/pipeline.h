// Pipeline: the packet loop. It owns the capture source, the defragmenter and the TCP stream
// assembler, and hands every SIP message and every RTP datagram to a Recorder. IPv4 is always
// handled; IPv6 only when the capture configuration turns it on (capture::Config::ipv6), and
// then in the same way: addresses as canonical text (base/ip_text.h), media destinations as
// binary IPv6 endpoints (an IPv4-mapped one as its IPv4 endpoint), and SIP URIs may carry an
// unbracketed IPv6 host (sipmsg::ParseOptions).
//
// Threads while Run is active:
//   - the caller (packet thread): reads packets from the source in batches (straight from
//     libpcap's buffer for a file, from the capture's frame ring when live); for each,
//     defragments, offers UDP payloads to the SIP parser and then the RTP parser, and feeds
//     TCP segments to the assembler. It attaches itself to the recorder before the first
//     packet, polls the recorder after every batch and, while the capture is idle, at least
//     every 5 ms, and detaches once the TCP consumer has finished;
//   - the TCP message consumer: parses framed SIP-over-TCP messages from tcp_out and records
//     them;
//   - the maintenance ticker (Run only): every flush interval discards old fragment trains,
//     flushes idle TCP streams and then calls the recorder's Flush.
// The stop signal closes the capture through a stop callback; no thread waits for it.
//
// Locking: state_mu_ guards the defragmenter and the assembler. The packet thread holds it for
// a whole batch (one lock per batch, not per packet, and not while it waits for traffic); the
// maintenance ticker takes it for the discard and the TCP flush, then calls the recorder's
// Flush without it. So maintenance never races the packet thread, waits at most one batch,
// and still runs while the capture is idle.
// Lock order: a file source's handle lock (held while it delivers a batch), state_mu_, then
// whatever the recorder takes.
//
// Maintenance ticks come from the wall clock (Run) or from capture time (RunOnCaptureTime, for
// replaying files: a tick fires, on the packet thread, before the first packet whose capture
// time is at least one flush interval past the previous tick, and uses that packet's time).
// RunOnCaptureTime may also show every packet to an observer on the packet thread, after the
// tick and before the packet is handled: a replay sets its clock and counts with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"
#include "capture/capture.h"
#include "defrag/defrag.h"
#include "pipeline/recorder.h"
#include "pipeline/stream_assembler.h"
#include "pipeline/tcp_assembler.h"
#include "sipmsg/message.h"

namespace tavrel::pipeline {

inline constexpr std::chrono::nanoseconds kDefaultFlushInterval = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kDefaultDialogMaxAge = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kDefaultEarlyDialogMaxAge = std::chrono::minutes(3);

struct Config {
  capture::Config capture_config{};
  // Age after which an incomplete fragment train is dropped; 0 means 30 seconds.
  std::chrono::nanoseconds defrag_max_age{0};
  // Maintenance period and the idle age of TCP streams; 0 means 10 seconds.
  std::chrono::nanoseconds flush_interval{0};
  // Idle age after which the recorder evicts a call; 0 means 5 minutes.
  std::chrono::nanoseconds dialog_max_age{0};
  // Idle age after which the recorder evicts a call not answered yet; 0 means 3 minutes. Never
  // later than dialog_max_age.
  std::chrono::nanoseconds early_dialog_max_age{0};
};

// Parses one framed SIP-over-TCP message with o and records it with transport "tcp", no
// addresses and its capture time; a parse or recorder error is logged at DEBUG. What the TCP
// message consumer does per message.
void RecordTCPMessage(Recorder& rec, const TCPMessage& m, const sipmsg::ParseOptions& o = {});

// Sees each packet on the packet thread, in capture order, before the pipeline handles it.
class PacketObserver {
 public:
  virtual ~PacketObserver() = default;
  virtual void Observe(const packet::Packet& p) = 0;
};

class Pipeline {
 public:
  // Opens the live capture of cfg.capture_config (its error is returned as is) and builds the
  // rest. rec must outlive the pipeline. make_assembler builds the TCP stream reassembler over
  // tcp_out (by default the tcpstream module's); when it gives null, TCP segments are dropped.
  static base::Result<std::unique_ptr<Pipeline>> New(
      const Config& cfg, Recorder& rec,
      const AssemblerFactory& make_assembler = StreamAssemblers());
  // The same over any source, live or file.
  static std::unique_ptr<Pipeline> NewFromSource(
      std::unique_ptr<capture::Source> src, Recorder& rec, const Config& cfg,
      const AssemblerFactory& make_assembler = StreamAssemblers());

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  // The packet loop with wall-clock maintenance. Returns once the capture has ended (stop
  // signal, or the end of a file), every queued packet is processed, the assembler has
  // delivered what it held and the TCP consumer has recorded every framed message. Call once.
  void Run(std::stop_token stop);
  // The same with maintenance driven by capture time instead of a ticker; observer (may be
  // null) sees every packet.
  void RunOnCaptureTime(std::stop_token stop, PacketObserver* observer = nullptr);

  // The capture's counters.
  base::Result<capture::CaptureStats> Stats();

  const Config& Configuration() const { return cfg_; }
  std::chrono::nanoseconds FlushInterval() const { return flush_interval_; }
  std::chrono::nanoseconds DialogMaxAge() const { return dialog_max_age_; }
  std::chrono::nanoseconds EarlyDialogMaxAge() const { return early_dialog_max_age_; }
  std::chrono::nanoseconds DefragMaxAge() const { return defrag_.MaxAge(); }

 private:
  Pipeline(std::unique_ptr<capture::Source> src, Recorder& rec, const Config& cfg,
           const AssemblerFactory& make_assembler);

  class PacketHandler;

  void Run(std::stop_token stop, bool on_capture_time, PacketObserver* observer);
  void ProcessPacket(const packet::Packet& p);
  void ProcessIPv6Packet(const packet::Packet& p);
  // For packet::IPv4 and packet::IPv6 datagrams.
  template <typename IP>
  void ProcessUDP(const IP& ip, const packet::Packet& p);
  template <typename IP>
  void ProcessTCP(const IP& ip, const packet::Packet& p);
  void ProcessTCPMessages();
  void RunMaintenance(std::stop_token st);
  // The defragmenter discard and the TCP flush; state_mu_ must be held.
  void MaintainLocked(base::TimePoint t);
  void TickOnCaptureTime(int64_t capture_ns);
  // The recorder's flush for a maintenance tick at t.
  void FlushRecorder(base::TimePoint t);

  // Constant after construction.
  const Config cfg_;
  const std::chrono::nanoseconds flush_interval_;
  const std::chrono::nanoseconds dialog_max_age_;
  const std::chrono::nanoseconds early_dialog_max_age_;
  Recorder& rec_;
  // IPv6 packets are handled (capture_config.ipv6); otherwise they are dropped.
  const bool ipv6_;
  const sipmsg::ParseOptions sip_options_;
  const std::unique_ptr<capture::Source> src_;
  TCPQueue tcp_out_{kTCPQueueCapacity};

  std::mutex state_mu_;
  // Guarded by state_mu_.
  defrag::Defragmenter defrag_;
  // The SIP-over-TCP reassembler; null when the factory gave none, and TCP segments are then
  // dropped.
  std::unique_ptr<TCPAssembler> assembler_;

  // Packet thread only (RunOnCaptureTime).
  std::optional<int64_t> next_tick_ns_;
};

}  // namespace tavrel::pipeline
