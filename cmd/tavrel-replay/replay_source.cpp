/*
 * Turns a capture file's packet queue into one that carries its own clock. The first Packets call
 * starts a feeder thread, which moves batches from the file's queue to the output queue and puts a
 * time-stamped mark in front of packets that may hold SIP. The marks are well-formed RTP
 * datagrams, so they take the same path as media, and ClockedRecorder picks them out at the far
 * end. Both ends must agree on kMarkSSRC and the zero address.
 */
#include "replay_source.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "sipmsg/message.h"

namespace tavrel::replay {

namespace {

constexpr uint32_t kMarkSSRC = 0x74617672;  // "tavr"
constexpr uint16_t kProtoTCP = 6;

// 20-byte IPv4 header, 8-byte UDP header and a 12-byte RTP header, 0.0.0.0:0 to 0.0.0.0:0.
std::vector<uint8_t> markFrame() {
  std::vector<uint8_t> f(40, 0);
  f[0] = 0x45;
  f[3] = 40;  // total length
  f[8] = 64;  // TTL
  f[9] = 17;  // UDP
  uint32_t sum = 0;
  // The checksum field must still be zero while the header is summed. Here 0x4500 + 0x0028 +
  // 0x4011 gives 0x8539, whose complement 0x7AC6 goes into bytes 10 and 11.
  for (size_t i = 0; i < 20; i += 2) sum += (uint32_t{f[i]} << 8) | f[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const uint16_t csum = static_cast<uint16_t>(~sum);
  f[10] = static_cast<uint8_t>(csum >> 8);
  f[11] = static_cast<uint8_t>(csum);
  // 8 bytes of UDP header and 12 of RTP. The UDP checksum stays 0, which over IPv4 means that none
  // was computed.
  f[25] = 20;    // UDP length
  f[28] = 0x80;  // RTP version 2
  f[36] = static_cast<uint8_t>(kMarkSSRC >> 24);
  f[37] = static_cast<uint8_t>(kMarkSSRC >> 16);
  f[38] = static_cast<uint8_t>(kMarkSSRC >> 8);
  f[39] = static_cast<uint8_t>(kMarkSSRC);
  return f;
}

}  // namespace

bool mayCarrySIP(const packet::Packet& p) {
  const auto& ip = p.ipv4();
  if (!ip) return false;
  // A fragment or a TCP segment may hold only a piece of a message, so its payload proves nothing
  // and it gets a mark unseen. Only a whole UDP datagram is judged by its text.
  if (ip->isFragment() || ip->protocol == kProtoTCP) return true;
  const auto& udp = p.udp();
  if (!udp) return false;
  const std::string_view text(reinterpret_cast<const char*>(udp->payload.data()),
                              udp->payload.size());
  return sipmsg::MaybeSIP(text);
}

packet::Packet clockMark(int64_t captureNs) {
  packet::Metadata meta;
  meta.timestampNs = captureNs;
  meta.captureLength = 40;
  meta.length = 40;
  return packet::Packet(markFrame(), packet::kLinkRaw, meta);
}

void ClockedRecorder::RecordRTP(std::span<const uint8_t> payload, const rtp::MediaAddr& dst,
                                int64_t captureNs, const rtp::Header& h) {
  // All three must match: a real stream that happens to use the same SSRC has a real destination
  // and is forwarded.
  if (dst.ip == 0 && dst.port == 0 && h.SSRC == kMarkSSRC) {
    clock_.set(base::fromUnixNanos(captureNs));
    return;
  }
  inner_.RecordRTP(payload, dst, captureNs, h);
}

ReplaySource::ReplaySource(std::unique_ptr<capture::Source> file, std::string path,
                           uint64_t fileSize, Counters& counters, bool progress)
    : file_(std::move(file)),
      path_(std::move(path)),
      fileSize_(fileSize),
      counters_(counters),
      progress_(progress) {}

ReplaySource::~ReplaySource() {
  // Closing comes before the join, because a push that returns false is what ends a feeder in the
  // middle of a batch. Without a Packets call there is no thread to join.
  Close();
  if (feeder_.joinable()) {
    feeder_.request_stop();
    feeder_.join();
  }
}

capture::PacketQueue& ReplaySource::Packets() {
  std::call_once(started_,
                 [this] { feeder_ = std::jthread([this](std::stop_token st) { feed(st); }); });
  return out_;
}

void ReplaySource::Close() {
  file_->Close();
  out_.close();
}

void ReplaySource::feed(std::stop_token stop) {
  capture::PacketQueue& in = file_->Packets();
  std::vector<packet::Packet> batch;
  batch.reserve(in.capacity());
  // Classic pcap: a 24-byte file header and 16 bytes before each record. Close enough for a
  // progress figure on other formats too.
  uint64_t offset = 24;
  auto nextShow = std::chrono::steady_clock::now();
  uint64_t packets = 0;
  while (!stop.stop_requested() && in.nextBatch(batch)) {
    uint64_t bytes = 0;
    // Starts from the shared value, so the maximum holds across files and a packet with an earlier
    // time never lowers it.
    int64_t lastNs = counters_.lastCaptureNs.load(std::memory_order_relaxed);
    // Counting has its own pass because the loop below moves the packets out of the batch.
    for (const packet::Packet& p : batch) {
      const auto& md = p.metadata();
      offset += 16 + md.captureLength;
      bytes += md.captureLength;
      lastNs = std::max(lastNs, md.timestampNs);
    }
    packets += batch.size();
    counters_.packets.fetch_add(batch.size(), std::memory_order_relaxed);
    counters_.bytes.fetch_add(bytes, std::memory_order_relaxed);
    counters_.lastCaptureNs.store(lastNs, std::memory_order_relaxed);
    for (packet::Packet& p : batch) {
      const int64_t ts = p.metadata().timestampNs;
      // Read before the move below; the placeholder that carries the spare buffer needs it
      // afterwards.
      const int linkType = p.linkType();
      if (mayCarrySIP(p) && !out_.push(clockMark(ts), /*moreComing=*/true)) return;
      if (!out_.push(std::move(p), /*moreComing=*/true)) return;
      // A frame buffer the pipeline is done with goes back to the file reader through the
      // slot just emptied: the next nextBatch hands it over, so the reader stops allocating.
      if (std::vector<uint8_t> spare = out_.spareBuffer(); spare.capacity() != 0) {
        p = packet::Packet(std::move(spare), linkType, {});
      }
    }
    out_.flush();
    if (progress_ && std::chrono::steady_clock::now() >= nextShow) {
      // The offset is an estimate and may pass the file size, hence the cap; a size of 0 shows 0 %
      // instead of dividing by it.
      const double pct = fileSize_ ? 100.0 * static_cast<double>(std::min(offset, fileSize_)) /
                                         static_cast<double>(fileSize_)
                                   : 0.0;
      std::fprintf(stderr, "\r%s: %llu packets, %.0f%%", path_.c_str(),
                   static_cast<unsigned long long>(packets), pct);
      std::fflush(stderr);
      nextShow = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    }
  }
  if (progress_) {
    std::fprintf(stderr, "\r%s: %llu packets, 100%%\n", path_.c_str(),
                 static_cast<unsigned long long>(packets));
  }
  out_.close();
}

}  // namespace tavrel::replay
