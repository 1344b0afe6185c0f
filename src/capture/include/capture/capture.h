// capture: libpcap live and file sources delivering decoded packets to the packet thread.
//
// This is the only module that talks to libpcap. The packet thread pulls packets with Read,
// which hands them to a PacketSink on that thread; each packet views bytes the source owns
// and is valid only during its OnPacket call.
//   - A file source reads on the packet thread itself: Read calls pcap_next_ex and hands over
//     each frame straight from libpcap's buffer, no copy, before reading the next. It ends at
//     the end of the file.
//   - A live source reads on its own reader thread, started by the first Read, which copies
//     each frame once into a FrameRing of 1000 frames and waits while the ring is full (so
//     drops show in the kernel's counters, never here); Read decodes them in the ring. It
//     never ends by itself (read errors are retried every 5 ms); only Close() ends it, after
//     which Read drains what the ring holds and then reports the end.
//
// Thread-safety: Read is called by one thread, the packet thread. Stats() and Close() may be
// called from any thread at any time, also while the reader waits for traffic and after
// Close() (Stats then fails), but not from inside a sink (a file source holds its handle's
// lock while it delivers). Filter compilation is serialised process-wide.
//
// Users: the pipeline and the replay tool take a Source (live or file) through this interface;
// tests may implement Source over a FrameRing of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "capture/frame_ring.h"
#include "capture/sink.h"

namespace tavrel::capture {

inline constexpr std::string_view kDefaultBPFFilter =
    "udp port 5060 or tcp port 5060 or udp port 5061 or tcp port 5061";
inline constexpr int32_t kDefaultSnapLen = 65535;

struct Config {
  std::string interface;
  std::string bpf_filter;  // empty: kDefaultBPFFilter
  int32_t snap_len = 0;    // 0: kDefaultSnapLen
  bool promiscuous = false;
  // Low, high. Active only when low != 0 and high >= low.
  struct PortRange {
    uint16_t low = 0;
    uint16_t high = 0;
  } rtp_port_range;
  int64_t buffer_mb = 0;  // <= 0: libpcap's default kernel buffer
  // IPv6 is handled too (see EffectiveBPFFilter); off, IPv6 packets are ignored.
  bool ipv6 = false;
};

// libpcap's counters (pcap_stat).
struct CaptureStats {
  int64_t received = 0;    // ps_recv: passed the filter
  int64_t dropped = 0;     // ps_drop: capture buffer full
  int64_t if_dropped = 0;  // ps_ifdrop: dropped by the interface or driver
};

// The filter that is installed: bpf_filter (or the default), with the RTP port range added as
// an alternative when it is active, and always the later fragments of IPv4 UDP datagrams,
// which carry no UDP header for a port test to match and which the reassembler needs:
//   "(<filter>) or (ip[6:2] & 0x1fff != 0 and ip proto 17)"
//   "(<filter>) or (udp portrange <low>-<high>) or (ip[6:2] & 0x1fff != 0 and ip proto 17)"
// libpcap's port tests ("udp port 5060", "udp portrange ...") match IPv6 as well, but only
// when the transport header follows the fixed IPv6 header directly. With ipv6 on, the filter
// therefore also lets through what they cannot see: IPv6 fragments of UDP (the first one
// carries a fragment header before the UDP header, the later ones no UDP header at all), and
// IPv6 packets that begin with a hop-by-hop, routing or destination options header, whose
// transport header a filter cannot find behind a chain of unknown length:
//   "... or (ip6[6] == 44 and ip6[40] == 17) or (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60)"
std::string EffectiveBPFFilter(const Config& cfg);

// Checks the configuration without touching an interface: the interface name, the custom
// filter on its own (when set) and then the effective filter.
base::Status Validate(const Config& cfg);

// Compiles expression for Ethernet without any interface.
// Error: "set BPF filter %q: <libpcap's message>".
base::Status ValidateFilter(std::string_view expression);

class Source {
 public:
  virtual ~Source() = default;

  // Packet thread only. Hands up to max packets to sink, in capture order, on the calling
  // thread. A live source waits up to wait when nothing has arrived (kIdle if nothing does); a
  // file source never waits. kEnd once the capture has ended (closed, or the end of the file)
  // and every packet has been delivered. A live source starts its reader on the first call.
  virtual ReadResult Read(PacketSink& sink, size_t max, std::chrono::nanoseconds wait) = 0;

  // libpcap's counters; an error once the source is closed or when libpcap cannot tell (a
  // file). Callers show zeros then.
  virtual base::Result<CaptureStats> Stats() = 0;

  // Ends the capture: the reader stops (promptly, also when it waits for traffic) and the
  // handle is released; Read then drains what a live source's ring holds and reports the end.
  // Safe from any thread but a sink's; a second call does nothing.
  virtual void Close() = 0;

  // The libpcap link-layer type the frames are decoded with.
  virtual int LinkType() const = 0;
};

// Opens cfg.Interface for live capture with nanosecond time stamps and installs
// EffectiveBPFFilter(cfg). Error texts: "interface must not be empty",
// "open interface %q: <cause>" (with " — set CAP_NET_RAW with: setcap cap_net_raw+ep <binary>"
// when rights are missing), "set snap len on %q: ...", "set promiscuous on %q: ...",
// "set timeout on %q: ...", "set BPF filter %q: ...".
base::Result<std::unique_ptr<Source>> NewLive(const Config& cfg);

// Opens a capture file (pcap or pcapng) with nanosecond time stamps; a pcap file's seconds
// count from 1970 up to 2^32 - 1 (2106), also past 2^31 (2038-01-19). When bpf is not empty it
// is installed as the filter. Read reports the end at the end of the file.
// Errors: "open file %q: <cause>", "set BPF filter %q: <cause>".
base::Result<std::unique_ptr<Source>> NewFile(const std::string& path, std::string_view bpf = {});

// Reads src to its end on the calling thread, handing every packet to fn (for tests and tools;
// a live source only ends when closed from another thread).
template <typename F>
void ForEachPacket(Source& src, F fn) {
  FuncSink<F> sink(std::move(fn));
  while (src.Read(sink, FrameRing::kMaxFrames, std::chrono::milliseconds(10)) != ReadResult::kEnd) {
  }
}

}  // namespace tavrel::capture
