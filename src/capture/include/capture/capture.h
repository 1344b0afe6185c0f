// capture: libpcap live and file sources delivering decoded packets.
//
// This is the only module that talks to libpcap. A Source reads frames on its own reader
// thread, decodes each into a packet::Packet (one copy of the frame, views after that) and
// hands it over on a PacketQueue of 1000 packets; the reader waits while the queue is full.
// The reader starts on the first Packets() call. A live source never ends by itself (read
// errors are retried every 5 ms); only Close() ends it. A file source ends at the end of the
// file. Either way the queue is closed once the reader has stopped, after which the consumer
// drains what is left.
//
// Thread-safety: Packets() is called by the consumer; Stats() and Close() may be called from
// any thread at any time, also while the reader waits for traffic and after Close() (Stats
// then fails). Filter compilation is serialised process-wide.
//
// Users: the pipeline and the replay tool take a Source (live or file) through this interface;
// tests may implement Source over their own PacketQueue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "capture/packet_queue.h"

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

  // The queue of decoded packets; starts the reader on the first call, later calls return the
  // same queue. Closed when the capture has ended.
  virtual PacketQueue& Packets() = 0;

  // libpcap's counters; an error once the source is closed or when libpcap cannot tell (a
  // file). Callers show zeros then.
  virtual base::Result<CaptureStats> Stats() = 0;

  // Ends the capture: the reader stops (promptly, also when it waits for traffic), the handle
  // is released and the queue is closed. Safe from any thread; a second call does nothing.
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
// is installed as the filter. The queue closes at the end of the file.
// Errors: "open file %q: <cause>", "set BPF filter %q: <cause>".
base::Result<std::unique_ptr<Source>> NewFile(const std::string& path, std::string_view bpf = {});

}  // namespace tavrel::capture
