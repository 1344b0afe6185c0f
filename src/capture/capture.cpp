#include "capture/capture.h"

#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"

namespace tavrel::capture {
namespace {

namespace log = base::log;

constexpr int kBufferTimeoutMs = 10;
constexpr int kRetryDelayMs = 5;
constexpr int64_t kMiB = 1048576;
constexpr const char* kPermissionHint =
    " \xE2\x80\x94 set CAP_NET_RAW with: setcap cap_net_raw+ep <binary>";

// libpcap's compiler keeps global state; one compilation at a time in the whole process.
std::mutex g_compile_mu;

// Later fragments of an IPv4 datagram carry no UDP header, so a port test never matches them;
// without this alternative a fragmented SIP message never reaches the reassembler whole.
constexpr std::string_view kUDPLaterFragments = "ip[6:2] & 0x1fff != 0 and ip proto 17";
// The same for IPv6, where the first fragment hides its UDP header behind the fragment header
// too; and IPv6 packets whose transport header follows extension headers (see the header).
constexpr std::string_view kIPv6UDPFragments = "ip6[6] == 44 and ip6[40] == 17";
constexpr std::string_view kIPv6Extensions = "ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60";

bool RangeActive(const Config& cfg) {
  return cfg.rtp_port_range.low != 0 && cfg.rtp_port_range.high >= cfg.rtp_port_range.low;
}

base::Error SetFilterError(std::string_view expression, std::string_view cause) {
  return base::Error("set BPF filter " + base::Quote(expression) + ": " + std::string(cause));
}

// Compiles and installs expression on an active or offline handle.
base::Status ApplyFilter(pcap_t* handle, const std::string& expression, bpf_u_int32 netmask) {
  bpf_program prog{};
  {
    std::lock_guard lk(g_compile_mu);
    if (pcap_compile(handle, &prog, expression.c_str(), 1, netmask) < 0) {
      return base::Fail(SetFilterError(expression, pcap_geterr(handle)));
    }
  }
  const int rc = pcap_setfilter(handle, &prog);
  pcap_freecode(&prog);
  if (rc < 0) return base::Fail(SetFilterError(expression, pcap_geterr(handle)));
  return {};
}

std::string ActivateErrorText(pcap_t* handle, int status) {
  switch (status) {
    case PCAP_WARNING:
      return std::string("Warning: ") + pcap_geterr(handle);
    case PCAP_WARNING_PROMISC_NOTSUP:
      return "Cannot set as promisc";
    case PCAP_ERROR_ACTIVATED:
      return "Already Activated";
    case PCAP_ERROR_NO_SUCH_DEVICE:
      return "No Such Device";
    case PCAP_ERROR_PERM_DENIED:
      return "Permission Denied";
    case PCAP_ERROR_IFACE_NOT_UP:
      return "Interface Not Up";
    case PCAP_ERROR:
      return std::string("Error: ") + pcap_geterr(handle);
    default:
      return "unknown activated error: " + std::to_string(status);
  }
}

bool IsPermissionErr(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("permission denied") != std::string::npos ||
         lower.find("operation not permitted") != std::string::npos;
}

// A pcap file keeps seconds as an unsigned 32-bit number, but libpcap passes them through a
// signed one, so from 2038-01-19 on they come out negative. No capture, file or live,
// predates 1970: a negative value is read back as the unsigned number it was.
int64_t UnixSeconds(time_t sec) {
  if (sec < 0) return static_cast<int64_t>(static_cast<uint32_t>(sec));
  return static_cast<int64_t>(sec);
}

// Errors after which reading can never succeed again.
bool IsFatalReadErr(std::string_view text) {
  return text.find("use of closed file") != std::string::npos ||
         text.find("Bad file descriptor") != std::string::npos;
}

// libpcap's counters of handle (null once closed); the caller keeps others off the handle.
base::Result<CaptureStats> StatsOf(pcap_t* handle) {
  if (handle == nullptr) return base::Fail("capture closed");
  pcap_stat st{};
  if (pcap_stats(handle, &st) < 0) return base::Fail(pcap_geterr(handle));
  return CaptureStats{static_cast<int64_t>(st.ps_recv), static_cast<int64_t>(st.ps_drop),
                      static_cast<int64_t>(st.ps_ifdrop)};
}

// How a handle stamps its frames: libpcap gives micro- or nanoseconds.
class FrameTimes {
 public:
  explicit FrameTimes(pcap_t* handle)
      : scale_(pcap_get_tstamp_precision(handle) == PCAP_TSTAMP_PRECISION_NANO ? 1 : 1000) {}
  int64_t Of(const pcap_pkthdr& h) const {
    return UnixSeconds(h.ts.tv_sec) * 1000000000 + static_cast<int64_t>(h.ts.tv_usec) * scale_;
  }

 private:
  int64_t scale_;
};

// The text of a pcap_next_ex result that is neither a frame, a time-out nor the end.
std::string ReadErrorText(pcap_t* handle, int rc) {
  switch (rc) {
    case PCAP_ERROR:
      return std::string("Read Error: ") + pcap_geterr(handle);
    case PCAP_ERROR_NOT_ACTIVATED:
      return "Not Activated";
    default:
      return "unknown read error";
  }
}

// A capture file read on the packet thread. The handle is guarded by mu_: Read holds it for a
// whole batch, delivering each frame from libpcap's buffer before the next pcap_next_ex, and
// Close and Stats wait for the batch to end.
class FileSource final : public Source {
 public:
  // file_buffer: the stdio buffer of the handle's file, kept until the handle is closed.
  FileSource(pcap_t* handle, std::string name, std::unique_ptr<char[]> file_buffer)
      : file_buffer_(std::move(file_buffer)),
        handle_(handle),
        name_(std::move(name)),
        link_type_(pcap_datalink(handle)),
        times_(handle) {}
  ~FileSource() override { Close(); }

  ReadResult Read(PacketSink& sink, size_t max, std::chrono::nanoseconds /*wait*/) override {
    std::lock_guard lk(mu_);
    if (handle_ == nullptr || ended_) return ReadResult::kEnd;
    for (size_t n = 0; n < max; ++n) {
      pcap_pkthdr* hdr = nullptr;
      const u_char* data = nullptr;
      const int rc = pcap_next_ex(handle_, &hdr, &data);
      if (rc != 1) return EndLocked(rc);
      packet::Metadata meta;
      meta.timestamp_ns = times_.Of(*hdr);
      meta.capture_length = hdr->caplen;
      meta.length = hdr->len;
      sink.OnPacket(packet::Packet(packet::Bytes(data, hdr->caplen), link_type_, meta));
    }
    return ReadResult::kPackets;
  }

  base::Result<CaptureStats> Stats() override {
    std::lock_guard lk(mu_);
    return StatsOf(handle_);
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (handle_ != nullptr) pcap_close(handle_);
    handle_ = nullptr;
  }

  int LinkType() const override { return link_type_; }

 private:
  // The end of the file, or a damaged one, which never gets better: said once, and ended
  // like the end of the file.
  ReadResult EndLocked(int rc) {
    ended_ = true;
    if (rc != PCAP_ERROR_BREAK) {
      log::Warn("capture file read error", {{"file", name_}, {"err", ReadErrorText(handle_, rc)}});
    }
    return ReadResult::kEnd;
  }

  const std::unique_ptr<char[]> file_buffer_;  // outlives handle_, which reads through it

  // Guarded by mu_.
  std::mutex mu_;
  pcap_t* handle_;
  bool ended_ = false;

  // Constant after construction.
  const std::string name_;
  const int link_type_;
  const FrameTimes times_;
};

// A live handle read by one reader thread into a FrameRing. The handle is guarded by mu_: the
// reader holds it for each run of reads, Stats for each query, Close to release the handle.
// The reader waits for traffic (and sleeps between retries, and for room in the ring) without
// the lock, in poll() on the handle's descriptor and an eventfd that Close signals, so Close
// never waits for a quiet interface.
class LiveSource final : public Source {
 public:
  LiveSource(pcap_t* handle, int interface_index)
      : handle_(handle),
        link_type_(pcap_datalink(handle)),
        times_(handle),
        selectable_fd_(pcap_get_selectable_fd(handle)),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        ring_(link_type_, interface_index, MaxFrameBytes(handle)) {}

  ~LiveSource() override {
    Close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  ReadResult Read(PacketSink& sink, size_t max, std::chrono::nanoseconds wait) override {
    if (!started_.load(std::memory_order_acquire)) Start();
    return ring_.Read(sink, max, wait);
  }

  base::Result<CaptureStats> Stats() override {
    std::lock_guard lk(mu_);
    return StatsOf(handle_);
  }

  void Close() override {
    std::lock_guard lk(lifecycle_mu_);
    if (closed_) return;
    closed_ = true;
    stop_.store(true, std::memory_order_release);
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    }
    ring_.Close();  // releases a reader waiting for room
    {
      std::lock_guard hl(mu_);
      pcap_close(handle_);
      handle_ = nullptr;
    }
    if (reader_.joinable()) reader_.join();
  }

  int LinkType() const override { return link_type_; }

 private:
  enum class Step { kFrame, kNone, kEnd, kError };

  // Frames are read up to kReadBatch to a hold of the lock, and published to the packet
  // thread together.
  static constexpr size_t kReadBatch = 64;

  static uint32_t MaxFrameBytes(pcap_t* handle) {
    const int snap = pcap_snapshot(handle);
    return static_cast<uint32_t>(snap > 0 ? snap : kDefaultSnapLen);
  }

  void Start() {
    std::lock_guard lk(lifecycle_mu_);
    if (started_.load(std::memory_order_relaxed) || closed_) return;
    reader_ = std::thread([this] { ReadLoop(); });
    started_.store(true, std::memory_order_release);
  }

  // Up to kReadBatch pcap_next_ex calls under the lock while the ring has room, each frame
  // copied into the ring. kFrame: the batch is full or the ring is.
  Step ReadBatch(std::string& err) {
    std::lock_guard lk(mu_);
    for (size_t n = 0; n < kReadBatch && ring_.HasRoom(); ++n) {
      const Step s = ReadOneLocked(err);
      if (s != Step::kFrame) return s;
    }
    return Step::kFrame;
  }

  Step ReadOneLocked(std::string& err) {
    if (handle_ == nullptr || stop_.load(std::memory_order_acquire)) return Step::kEnd;
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(handle_, &hdr, &data);
    if (rc == 1) {
      ring_.Put(times_.Of(*hdr), hdr->len, packet::Bytes(data, hdr->caplen));
      return Step::kFrame;
    }
    if (rc == 0) return Step::kNone;
    if (rc == PCAP_ERROR_BREAK) return Step::kEnd;
    err = ReadErrorText(handle_, rc);
    return Step::kError;
  }

  // Waits up to ms for Close's wake-up and, with capture set, for the capture descriptor.
  void WaitFor(int ms, bool capture) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {selectable_fd_, POLLIN, 0}};
    ::poll(fds, capture && selectable_fd_ >= 0 ? 2 : 1, ms);
  }

  void ReadLoop() {
    std::string err;
    while (!stop_.load(std::memory_order_acquire) && ring_.WaitForRoom()) {
      const Step s = ReadBatch(err);
      ring_.Publish();
      if (s == Step::kFrame) continue;
      if (s == Step::kNone) {
        WaitFor(kBufferTimeoutMs, true);
      } else if (s == Step::kEnd || IsFatalReadErr(err)) {
        break;
      } else {
        WaitFor(kRetryDelayMs, false);  // read errors: retry quietly
      }
    }
    ring_.Close();
  }

  // Guarded by mu_.
  std::mutex mu_;
  pcap_t* handle_;

  // Constant after construction.
  const int link_type_;
  const FrameTimes times_;
  const int selectable_fd_;
  const int wake_fd_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  FrameRing ring_;  // the reader writes, Read reads

  // Guarded by lifecycle_mu_.
  std::mutex lifecycle_mu_;
  bool closed_ = false;
  std::thread reader_;
};

// Closes the handle on every early return of NewLive.
struct HandleGuard {
  pcap_t* h;
  ~HandleGuard() {
    if (h != nullptr) pcap_close(h);
  }
  pcap_t* Release() { return std::exchange(h, nullptr); }
};

}  // namespace

std::string EffectiveBPFFilter(const Config& cfg) {
  std::string f =
      "(" + (cfg.bpf_filter.empty() ? std::string(kDefaultBPFFilter) : cfg.bpf_filter) + ")";
  if (RangeActive(cfg)) {
    f += " or (udp portrange " + std::to_string(cfg.rtp_port_range.low) + "-" +
         std::to_string(cfg.rtp_port_range.high) + ")";
  }
  f += " or (" + std::string(kUDPLaterFragments) + ")";
  if (cfg.ipv6) {
    f += " or (" + std::string(kIPv6UDPFragments) + ") or (" + std::string(kIPv6Extensions) + ")";
  }
  return f;
}

base::Status ValidateFilter(std::string_view expression) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, kDefaultSnapLen);
  if (dead == nullptr) return base::Fail("error opening dead capture");
  const HandleGuard guard{dead};
  bpf_program prog{};
  const std::string expr(expression);
  std::lock_guard lk(g_compile_mu);
  if (pcap_compile(dead, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) < 0) {
    return base::Fail(SetFilterError(expr, pcap_geterr(dead)));
  }
  pcap_freecode(&prog);
  return {};
}

base::Status Validate(const Config& cfg) {
  if (cfg.interface.empty()) return base::Fail("interface must not be empty");
  // The custom filter alone first: its mistakes are reported in its own words, and a text that
  // only parses inside the parentheses added around it is still refused.
  if (!cfg.bpf_filter.empty()) {
    if (auto st = ValidateFilter(cfg.bpf_filter); !st) return st;
  }
  return ValidateFilter(EffectiveBPFFilter(cfg));
}

base::Result<std::unique_ptr<Source>> NewLive(const Config& cfg) {
  if (auto st = Validate(cfg); !st) return base::Fail(st.error());
  const std::string q = base::Quote(cfg.interface);

  char errbuf[PCAP_ERRBUF_SIZE] = {};
  HandleGuard h{pcap_create(cfg.interface.c_str(), errbuf)};
  if (h.h == nullptr) return base::Fail("open interface " + q + ": " + errbuf);

  const int snap_len = cfg.snap_len == 0 ? kDefaultSnapLen : cfg.snap_len;
  if (int rc = pcap_set_snaplen(h.h, snap_len); rc < 0) {
    return base::Fail("set snap len on " + q + ": " + pcap_statustostr(rc));
  }
  if (int rc = pcap_set_promisc(h.h, cfg.promiscuous ? 1 : 0); rc < 0) {
    return base::Fail("set promiscuous on " + q + ": " + pcap_statustostr(rc));
  }
  if (int rc = pcap_set_timeout(h.h, kBufferTimeoutMs); rc < 0) {
    return base::Fail("set timeout on " + q + ": " + pcap_statustostr(rc));
  }
  if (cfg.buffer_mb > 0) {
    const int rc = cfg.buffer_mb > INT_MAX / kMiB
                       ? PCAP_ERROR
                       : pcap_set_buffer_size(h.h, static_cast<int>(cfg.buffer_mb * kMiB));
    if (rc < 0) {
      const std::string why = cfg.buffer_mb > INT_MAX / kMiB ? "buffer size too large"
                                                             : std::string(pcap_statustostr(rc));
      log::Warn("failed to set pcap buffer size", {{"mb", cfg.buffer_mb}, {"err", why}});
    }
  }
  pcap_set_tstamp_precision(h.h, PCAP_TSTAMP_PRECISION_NANO);
  if (int rc = pcap_activate(h.h); rc != 0) {
    const std::string cause = ActivateErrorText(h.h, rc);
    std::string text = "open interface " + q + ": " + cause;
    if (IsPermissionErr(cause)) text += kPermissionHint;
    return base::Fail(std::move(text));
  }
  // The reader polls the descriptor itself, so Close can interrupt a wait for traffic.
  if (pcap_setnonblock(h.h, 1, errbuf) < 0) {
    return base::Fail("set timeout on " + q + ": " + errbuf);
  }

  bpf_u_int32 net = 0;
  bpf_u_int32 mask = 0;
  if (pcap_lookupnet(cfg.interface.c_str(), &net, &mask, errbuf) < 0) mask = PCAP_NETMASK_UNKNOWN;
  if (auto st = ApplyFilter(h.h, EffectiveBPFFilter(cfg), mask); !st) return base::Fail(st.error());

  const auto ifindex = static_cast<int>(if_nametoindex(cfg.interface.c_str()));
  return std::make_unique<LiveSource>(h.Release(), ifindex);
}

namespace {

// libpcap reads a file through stdio's default buffer of one page, which makes a system call
// every few dozen packets; a buffer of 128 KiB makes reading a large file much cheaper. glibc
// takes the size only together with a buffer, so the caller owns the buffer and must keep it
// until the handle is closed. "-" stays standard input, as libpcap has it.
constexpr size_t kFileBufferBytes = size_t{128} << 10;

pcap_t* OpenOffline(const std::string& path, char* buffer, char* errbuf) {
  if (path == "-") {
    return pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO,
                                                   errbuf);
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", path.c_str(), base::ErrnoText(errno).c_str());
    return nullptr;
  }
  std::setvbuf(f, buffer, _IOFBF, kFileBufferBytes);
  pcap_t* h = pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (h == nullptr) std::fclose(f);  // libpcap closes the file only with the handle
  return h;
}

}  // namespace

base::Result<std::unique_ptr<Source>> NewFile(const std::string& path, std::string_view bpf) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  auto buffer = std::make_unique_for_overwrite<char[]>(kFileBufferBytes);
  HandleGuard h{OpenOffline(path, buffer.get(), errbuf)};
  if (h.h == nullptr) return base::Fail("open file " + base::Quote(path) + ": " + errbuf);
  if (!bpf.empty()) {
    if (auto st = ApplyFilter(h.h, std::string(bpf), PCAP_NETMASK_UNKNOWN); !st) {
      return base::Fail(st.error());
    }
  }
  return std::make_unique<FileSource>(h.Release(), path, std::move(buffer));
}

}  // namespace tavrel::capture
