#include "pipeline/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/ip_text.h"
#include "base/log.h"
#include "rtp/header.h"
#include "sipmsg/message.h"

namespace tavrel::pipeline {
namespace {

namespace log = base::log;

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;

// Packets per read: Poll runs between reads, and the state lock is let go between them.
constexpr size_t kBatch = 256;
// How long a read waits for traffic; the recorder is polled at least this often while the
// capture is idle.
constexpr auto kIdleWait = std::chrono::milliseconds(5);

// Canonical text of a packet's address (dotted decimal, or RFC 5952 for IPv6), in buf.
std::string_view AddressText(uint32_t ip, base::IPTextBuffer& buf) {
  return base::FormatIPv4(ip, buf);
}
std::string_view AddressText(const base::IPv6Bytes& ip, base::IPTextBuffer& buf) {
  return base::FormatIPv6(ip, buf);
}

rtp::MediaAddr MediaDestination(uint32_t ip, uint16_t port) {
  return rtp::MediaAddr{ip, port};
}
rtp::MediaAddr MediaDestination(const base::IPv6Bytes& ip, uint16_t port) {
  return rtp::MediaAddr::FromIPv6(ip, port);
}

tcpstream::Endpoint EndpointOf(uint32_t ip) {
  return tcpstream::Endpoint::FromIPv4(ip);
}
tcpstream::Endpoint EndpointOf(const base::IPv6Bytes& ip) {
  return tcpstream::Endpoint{ip};
}

std::string_view TextOf(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

base::Result<std::unique_ptr<Pipeline>> Pipeline::New(const Config& cfg, Recorder& rec,
                                                      const AssemblerFactory& make_assembler) {
  auto src = capture::NewLive(cfg.capture_config);
  if (!src) return base::Fail(std::move(src.error()));
  return NewFromSource(std::move(*src), rec, cfg, make_assembler);
}

std::unique_ptr<Pipeline> Pipeline::NewFromSource(std::unique_ptr<capture::Source> src,
                                                  Recorder& rec, const Config& cfg,
                                                  const AssemblerFactory& make_assembler) {
  return std::unique_ptr<Pipeline>(new Pipeline(std::move(src), rec, cfg, make_assembler));
}

Pipeline::Pipeline(std::unique_ptr<capture::Source> src, Recorder& rec, const Config& cfg,
                   const AssemblerFactory& make_assembler)
    : cfg_(cfg),
      flush_interval_(cfg.flush_interval.count() == 0 ? kDefaultFlushInterval : cfg.flush_interval),
      dialog_max_age_(cfg.dialog_max_age.count() == 0 ? kDefaultDialogMaxAge : cfg.dialog_max_age),
      early_dialog_max_age_(std::min(dialog_max_age_, cfg.early_dialog_max_age.count() == 0
                                                          ? kDefaultEarlyDialogMaxAge
                                                          : cfg.early_dialog_max_age)),
      rec_(rec),
      ipv6_(cfg.capture_config.ipv6),
      sip_options_{.bare_ipv6_hosts = cfg.capture_config.ipv6},
      src_(std::move(src)),
      defrag_(cfg.defrag_max_age),
      assembler_(make_assembler ? make_assembler(tcp_out_) : nullptr) {}

Pipeline::~Pipeline() = default;

void Pipeline::Run(std::stop_token stop) {
  Run(std::move(stop), false, nullptr);
}

void Pipeline::RunOnCaptureTime(std::stop_token stop, PacketObserver* observer) {
  Run(std::move(stop), true, observer);
}

base::Result<capture::CaptureStats> Pipeline::Stats() {
  return src_->Stats();
}

// What the packet thread does with each packet a read delivers. The state lock is taken at
// the first packet of a read and held to its end, so a read that waits for traffic and finds
// none never holds it.
class Pipeline::PacketHandler final : public capture::PacketSink {
 public:
  PacketHandler(Pipeline& p, bool on_capture_time, PacketObserver* observer)
      : p_(p),
        lock_(p.state_mu_, std::defer_lock),
        on_capture_time_(on_capture_time),
        observer_(observer) {}

  void OnPacket(const packet::Packet& pkt) override {
    if (!lock_.owns_lock()) lock_.lock();
    if (on_capture_time_) p_.TickOnCaptureTime(pkt.Meta().timestamp_ns);
    if (observer_ != nullptr) observer_->Observe(pkt);
    p_.ProcessPacket(pkt);
  }

  void EndOfRead() {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  Pipeline& p_;
  std::unique_lock<std::mutex> lock_;
  const bool on_capture_time_;
  PacketObserver* const observer_;
};

void Pipeline::Run(std::stop_token stop, bool on_capture_time, PacketObserver* observer) {
  // Closing the capture is what ends the packet loop.
  std::stop_callback stop_watcher(stop, [this] { src_->Close(); });
  std::jthread consumer([this] { ProcessTCPMessages(); });
  std::jthread maintenance;
  if (!on_capture_time) {
    maintenance = std::jthread([this](std::stop_token st) { RunMaintenance(st); });
  }

  rec_.AttachPacketThread();
  PacketHandler handler(*this, on_capture_time, observer);
  capture::ReadResult r = capture::ReadResult::kPackets;
  while (r != capture::ReadResult::kEnd) {
    r = src_->Read(handler, kBatch, kIdleWait);
    handler.EndOfRead();
    rec_.Poll();
  }

  // Draining: no more packets. Maintenance would only race the final flush.
  if (maintenance.joinable()) {
    maintenance.request_stop();
    maintenance.join();
  }
  {
    std::lock_guard lk(state_mu_);
    if (assembler_) assembler_->FlushAll();  // afterwards no stream writes to tcp_out
  }
  tcp_out_.Close();
  consumer.join();
  rec_.DetachPacketThread();  // after the TCP consumer, so everything it recorded is handed over
}

void Pipeline::ProcessPacket(const packet::Packet& p) {
  if (!p.IPv4Layer()) {
    if (ipv6_ && p.IsIPv6()) ProcessIPv6Packet(p);
    return;
  }
  auto datagram = defrag_.Process(p);
  if (!datagram) {
    if (log::Enabled(log::kDebug)) log::Debug("defrag error", {{"err", datagram.error()}});
    return;
  }
  if (!datagram->has_value()) return;  // a fragment that completes nothing yet
  const packet::IPv4& ip = **datagram;
  if (ip.protocol == kProtoUDP) {
    ProcessUDP(ip, p);
  } else if (ip.protocol == kProtoTCP) {
    ProcessTCP(ip, p);
  }
}

void Pipeline::ProcessIPv6Packet(const packet::Packet& p) {
  auto datagram = defrag_.ProcessIPv6(p);
  if (!datagram) {
    if (log::Enabled(log::kDebug)) log::Debug("defrag error", {{"err", datagram.error()}});
    return;
  }
  if (!datagram->has_value()) return;
  const packet::IPv6& ip = **datagram;
  if (ip.protocol == kProtoUDP) {
    ProcessUDP(ip, p);
  } else if (ip.protocol == kProtoTCP) {
    ProcessTCP(ip, p);
  }
}

template <typename IP>
void Pipeline::ProcessUDP(const IP& ip, const packet::Packet& p) {
  const auto udp = packet::DecodeUDP(ip.payload);
  if (!udp) return;
  const packet::Bytes payload = udp->payload;

  // Every datagram is offered to SIP first; MaybeSIP is the parser's own first test, so
  // skipping Parse when it fails changes nothing but the cost of the error value.
  if (sipmsg::MaybeSIP(TextOf(payload))) {
    if (auto msg = sipmsg::Parse(payload, sip_options_)) {
      base::IPTextBuffer src, dst;
      auto st = rec_.Record(*msg, "udp", AddressText(ip.src, src), AddressText(ip.dst, dst),
                            base::FromUnixNanos(p.Meta().timestamp_ns));
      if (!st && log::Enabled(log::kDebug)) log::Debug("recorder error", {{"err", st.error()}});
      return;
    }
  }

  const auto h = rtp::Parse(payload);
  if (!h) return;
  rec_.RecordRTP(rtp::ExtractPayload(payload, *h), MediaDestination(ip.dst, udp->dst_port),
                 p.Meta().timestamp_ns, *h);
}

template <typename IP>
void Pipeline::ProcessTCP(const IP& ip, const packet::Packet& p) {
  if (!assembler_) return;
  const auto tcp = packet::DecodeTCP(ip.payload);
  if (!tcp) return;
  assembler_->Assemble(EndpointOf(ip.src), EndpointOf(ip.dst), *tcp, p.Meta().timestamp_ns);
}

void RecordTCPMessage(Recorder& rec, const TCPMessage& m, const sipmsg::ParseOptions& o) {
  auto msg = sipmsg::Parse(m.bytes, o);
  if (!msg) {
    if (log::Enabled(log::kDebug)) log::Debug("tcp sip parse error", {{"err", msg.error()}});
    return;
  }
  auto st = rec.Record(*msg, "tcp", "", "", base::FromUnixNanos(m.capture_ns));
  if (!st && log::Enabled(log::kDebug)) log::Debug("recorder error", {{"err", st.error()}});
}

void Pipeline::ProcessTCPMessages() {
  while (auto m = tcp_out_.Receive()) RecordTCPMessage(rec_, *m, sip_options_);
}

void Pipeline::RunMaintenance(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto next = std::chrono::steady_clock::now() + flush_interval_;
  while (true) {
    cv.wait_until(lk, st, next, [] { return false; });
    if (st.stop_requested()) return;
    const base::TimePoint t = std::chrono::system_clock::now();
    {
      std::lock_guard state(state_mu_);
      MaintainLocked(t);
    }
    FlushRecorder(t);
    // Ticks missed while busy are dropped; the next one is a full interval away.
    next = std::chrono::steady_clock::now() + flush_interval_;
  }
}

void Pipeline::MaintainLocked(base::TimePoint t) {
  const size_t dropped = defrag_.DiscardOlderThan(t - defrag_.MaxAge());
  if (dropped > 0 && log::Enabled(log::kDebug)) {
    log::Debug("defrag trains discarded", {{"count", static_cast<uint64_t>(dropped)}});
  }
  if (assembler_) assembler_->FlushOlderThan(t - flush_interval_);
}

void Pipeline::FlushRecorder(base::TimePoint t) {
  rec_.Flush(t - dialog_max_age_, t - early_dialog_max_age_);
}

void Pipeline::TickOnCaptureTime(int64_t capture_ns) {
  if (!next_tick_ns_) {
    next_tick_ns_ = capture_ns + flush_interval_.count();
    return;
  }
  if (capture_ns < *next_tick_ns_) return;
  const base::TimePoint t = base::FromUnixNanos(capture_ns);
  MaintainLocked(t);
  FlushRecorder(t);
  next_tick_ns_ = capture_ns + flush_interval_.count();
}

}  // namespace tavrel::pipeline
