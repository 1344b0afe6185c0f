#include "pipeline/pipeline.h"

#include <condition_variable>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "rtp/header.h"
#include "sipmsg/message.h"

namespace tavrel::pipeline {
namespace {

namespace log = base::log;

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;

// A packet thread faster than the capture reader finds the queue nearly empty after every
// batch; sleeping then costs the reader a wake-up (a system call and a context switch) per
// packet. So before taking the next batch the loop lingers a few microseconds for the reader
// to queue more, and only then blocks.
constexpr size_t kWantedBatch = 64;
constexpr auto kLinger = std::chrono::microseconds(50);

void lingerForBatch(capture::PacketQueue& q) {
  if (q.size() >= kWantedBatch) return;
  const auto until = std::chrono::steady_clock::now() + kLinger;
  while (q.size() < kWantedBatch && !q.closed() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

// Dotted-decimal text of a host-order address, written into buf.
std::string_view dotted(uint32_t ip, char (&buf)[16]) {
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned v = (ip >> shift) & 0xFF;
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    if (shift != 0) *p++ = '.';
  }
  return {buf, static_cast<size_t>(p - buf)};
}

std::string_view textOf(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

base::Result<std::unique_ptr<Pipeline>> Pipeline::New(const Config& cfg, Recorder& rec,
                                                      const AssemblerFactory& makeAssembler) {
  auto src = capture::NewLive(cfg.CaptureConfig);
  if (!src) return base::fail(std::move(src.error()));
  return newFromSource(std::move(*src), rec, cfg, makeAssembler);
}

std::unique_ptr<Pipeline> Pipeline::newFromSource(std::unique_ptr<capture::Source> src,
                                                  Recorder& rec, const Config& cfg,
                                                  const AssemblerFactory& makeAssembler) {
  return std::unique_ptr<Pipeline>(new Pipeline(std::move(src), rec, cfg, makeAssembler));
}

Pipeline::Pipeline(std::unique_ptr<capture::Source> src, Recorder& rec, const Config& cfg,
                   const AssemblerFactory& makeAssembler)
    : cfg_(cfg),
      flushInterval_(cfg.FlushInterval.count() == 0 ? kDefaultFlushInterval : cfg.FlushInterval),
      dialogMaxAge_(cfg.DialogMaxAge.count() == 0 ? kDefaultDialogMaxAge : cfg.DialogMaxAge),
      rec_(rec),
      src_(std::move(src)),
      defrag_(cfg.DefragMaxAge),
      assembler_(makeAssembler ? makeAssembler(tcpOut_) : nullptr) {}

Pipeline::~Pipeline() = default;

void Pipeline::Run(std::stop_token stop) {
  run(std::move(stop), false, nullptr);
}

void Pipeline::RunOnCaptureTime(std::stop_token stop, PacketObserver* observer) {
  run(std::move(stop), true, observer);
}

base::Result<capture::CaptureStats> Pipeline::Stats() {
  return src_->Stats();
}

void Pipeline::run(std::stop_token stop, bool onCaptureTime, PacketObserver* observer) {
  // Closing the capture is what ends the packet loop.
  std::stop_callback stopWatcher(stop, [this] { src_->Close(); });
  std::jthread consumer([this] { processTCPMessages(); });
  std::jthread maintenance;
  if (!onCaptureTime) {
    maintenance = std::jthread([this](std::stop_token st) { runMaintenance(st); });
  }

  capture::PacketQueue& packets = src_->Packets();
  std::vector<packet::Packet> batch;
  batch.reserve(packets.capacity());
  while (true) {
    lingerForBatch(packets);
    if (!packets.nextBatch(batch)) break;
    std::lock_guard lk(stateMu_);
    for (const packet::Packet& p : batch) {
      if (onCaptureTime) tickOnCaptureTime(p.metadata().timestampNs);
      if (observer != nullptr) observer->Observe(p);
      processPacket(p);
    }
  }

  // Draining: no more packets. Maintenance would only race the final flush.
  if (maintenance.joinable()) {
    maintenance.request_stop();
    maintenance.join();
  }
  {
    std::lock_guard lk(stateMu_);
    if (assembler_) assembler_->FlushAll();  // afterwards no stream writes to tcpOut
  }
  tcpOut_.close();
  consumer.join();
}

void Pipeline::processPacket(const packet::Packet& p) {
  auto datagram = defrag_.Process(p);
  if (!datagram) {
    if (log::enabled(log::kDebug)) log::debug("defrag error", {{"err", datagram.error()}});
    return;
  }
  if (!datagram->has_value()) return;  // not IPv4, or a fragment that completes nothing yet
  const packet::IPv4& ip = **datagram;
  if (ip.protocol == kProtoUDP) {
    processUDP(ip, p);
  } else if (ip.protocol == kProtoTCP) {
    processTCP(ip, p);
  }
}

void Pipeline::processUDP(const packet::IPv4& ip, const packet::Packet& p) {
  const auto udp = packet::decodeUDP(ip.payload);
  if (!udp) return;
  const packet::Bytes payload = udp->payload;

  // Every datagram is offered to SIP first; MaybeSIP is the parser's own first test, so
  // skipping Parse when it fails changes nothing but the cost of the error value.
  if (sipmsg::MaybeSIP(textOf(payload))) {
    if (auto msg = sipmsg::Parse(payload)) {
      char src[16], dst[16];
      auto st = rec_.Record(*msg, "udp", dotted(ip.src, src), dotted(ip.dst, dst));
      if (!st && log::enabled(log::kDebug)) log::debug("recorder error", {{"err", st.error()}});
      return;
    }
  }

  const auto h = rtp::Parse(payload);
  if (!h) return;
  rec_.RecordRTP(rtp::ExtractPayload(payload, *h), rtp::MediaAddr{ip.dst, udp->dstPort},
                 p.metadata().timestampNs, *h);
}

void Pipeline::processTCP(const packet::IPv4& ip, const packet::Packet& p) {
  if (!assembler_) return;
  const auto tcp = packet::decodeTCP(ip.payload);
  if (!tcp) return;
  assembler_->Assemble(ip, *tcp, p.metadata().timestampNs);
}

void recordTCPMessage(Recorder& rec, std::span<const uint8_t> bytes) {
  auto msg = sipmsg::Parse(bytes);
  if (!msg) {
    if (log::enabled(log::kDebug)) log::debug("tcp sip parse error", {{"err", msg.error()}});
    return;
  }
  auto st = rec.Record(*msg, "tcp", "", "");
  if (!st && log::enabled(log::kDebug)) log::debug("recorder error", {{"err", st.error()}});
}

void Pipeline::processTCPMessages() {
  while (auto bytes = tcpOut_.receive()) recordTCPMessage(rec_, *bytes);
}

void Pipeline::runMaintenance(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto next = std::chrono::steady_clock::now() + flushInterval_;
  while (true) {
    cv.wait_until(lk, st, next, [] { return false; });
    if (st.stop_requested()) return;
    const base::TimePoint t = std::chrono::system_clock::now();
    {
      std::lock_guard state(stateMu_);
      maintainLocked(t);
    }
    rec_.Flush(t - dialogMaxAge_);
    // Ticks missed while busy are dropped; the next one is a full interval away.
    next = std::chrono::steady_clock::now() + flushInterval_;
  }
}

void Pipeline::maintainLocked(base::TimePoint t) {
  const size_t dropped = defrag_.DiscardOlderThan(t - defrag_.maxAge());
  if (dropped > 0 && log::enabled(log::kDebug)) {
    log::debug("defrag trains discarded", {{"count", static_cast<uint64_t>(dropped)}});
  }
  if (assembler_) assembler_->FlushOlderThan(t - flushInterval_);
}

void Pipeline::tickOnCaptureTime(int64_t captureNs) {
  if (!nextTickNs_) {
    nextTickNs_ = captureNs + flushInterval_.count();
    return;
  }
  if (captureNs < *nextTickNs_) return;
  const base::TimePoint t = base::fromUnixNanos(captureNs);
  maintainLocked(t);
  rec_.Flush(t - dialogMaxAge_);
  nextTickNs_ = captureNs + flushInterval_.count();
}

}  // namespace tavrel::pipeline
