/*
 * Handles each packet in Observe: it updates the counts, moves the replay clock when MayCarrySIP
 * accepts the packet, and now and then redraws the progress line. The clock and the Counters
 * belong to the caller, must outlive the observer and carry over from file to file, while the
 * packet count and offset start afresh with each observer.
 */
#include "replay_observer.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "sipmsg/message.h"

namespace tavrel::replay {

namespace {

constexpr uint16_t kProtoTCP = 6;
constexpr uint16_t kProtoUDP = 17;
// The terminal clock is read once per this many packets.
constexpr uint64_t kProgressEvery = 4096;

bool MaySIPText(packet::Bytes payload) {
  return sipmsg::MaybeSIP(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// Whether the pipeline may hand this packet's content to the recorder's Record.
bool MayCarrySIP(const packet::Packet& p, bool ipv6) {
  const auto& ip = p.IPv4Layer();
  if (!ip) {
    const auto& ip6 = p.IPv6Layer();
    if (!ipv6 || !ip6) return false;
    if (ip6->IsFragment() || ip6->protocol == kProtoTCP) return true;
    if (ip6->protocol != kProtoUDP) return false;
    const auto udp = packet::DecodeUDP(ip6->payload);
    return udp && MaySIPText(udp->payload);
  }
  // Fragments and TCP segments are accepted unread, since a message can continue in one whose own
  // bytes do not look like SIP.
  if (ip->IsFragment() || ip->protocol == kProtoTCP) return true;
  const auto& udp = p.UDPLayer();
  if (!udp) return false;
  return MaySIPText(udp->payload);
}

}  // namespace

ReplayObserver::ReplayObserver(base::ManualClock& clock, Counters& counters, std::string path,
                               uint64_t file_size, bool progress, bool ipv6)
    : clock_(clock),
      counters_(counters),
      path_(std::move(path)),
      file_size_(file_size),
      progress_(progress),
      ipv6_(ipv6),
      next_show_(std::chrono::steady_clock::now()) {}

// Overwrites the progress line and ends it with a newline. A file of fewer than 4096 packets shows
// only this line.
ReplayObserver::~ReplayObserver() {
  if (progress_) {
    std::fprintf(stderr, "\r%s: %llu packets, 100%%\n", path_.c_str(),
                 static_cast<unsigned long long>(packets_));
  }
}

void ReplayObserver::Observe(const packet::Packet& p) {
  const auto& md = p.Meta();
  ++packets_;
  // Packets of 100 and 60 captured bytes bring the offset to 24 + 116 + 76 = 216.
  offset_ += 16 + md.capture_length;
  ++counters_.packets;
  counters_.bytes += md.capture_length;
  // Time stamps in a capture can step back; the maximum lets Replay's final eviction use a time
  // later than every packet.
  counters_.last_capture_ns = std::max(counters_.last_capture_ns, md.timestamp_ns);
  if (MayCarrySIP(p, ipv6_)) clock_.Set(base::FromUnixNanos(md.timestamp_ns));
  if (progress_ && packets_ % kProgressEvery == 0) ShowProgress();
}

void ReplayObserver::ShowProgress() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_show_) return;
  // The offset is an estimate and may pass the file's size, hence the cap at 100%. An unknown size
  // of 0 shows 0%.
  const double pct = file_size_ ? 100.0 * static_cast<double>(std::min(offset_, file_size_)) /
                                      static_cast<double>(file_size_)
                                : 0.0;
  std::fprintf(stderr, "\r%s: %llu packets, %.0f%%", path_.c_str(),
               static_cast<unsigned long long>(packets_), pct);
  std::fflush(stderr);
  next_show_ = now + std::chrono::milliseconds(250);
}

}  // namespace tavrel::replay
