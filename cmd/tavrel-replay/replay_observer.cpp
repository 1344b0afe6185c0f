#include "replay_observer.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "sipmsg/message.h"

namespace tavrel::replay {

namespace {

constexpr uint16_t kProtoTCP = 6;
// The terminal clock is read once per this many packets.
constexpr uint64_t kProgressEvery = 4096;

// Whether the pipeline may hand this packet's content to the recorder's Record.
bool mayCarrySIP(const packet::Packet& p) {
  const auto& ip = p.ipv4();
  if (!ip) return false;
  if (ip->isFragment() || ip->protocol == kProtoTCP) return true;
  const auto& udp = p.udp();
  if (!udp) return false;
  const std::string_view text(reinterpret_cast<const char*>(udp->payload.data()),
                              udp->payload.size());
  return sipmsg::MaybeSIP(text);
}

}  // namespace

ReplayObserver::ReplayObserver(base::ManualClock& clock, Counters& counters, std::string path,
                               uint64_t fileSize, bool progress)
    : clock_(clock),
      counters_(counters),
      path_(std::move(path)),
      fileSize_(fileSize),
      progress_(progress),
      nextShow_(std::chrono::steady_clock::now()) {}

ReplayObserver::~ReplayObserver() {
  if (progress_) {
    std::fprintf(stderr, "\r%s: %llu packets, 100%%\n", path_.c_str(),
                 static_cast<unsigned long long>(packets_));
  }
}

void ReplayObserver::Observe(const packet::Packet& p) {
  const auto& md = p.metadata();
  ++packets_;
  offset_ += 16 + md.captureLength;
  ++counters_.packets;
  counters_.bytes += md.captureLength;
  counters_.lastCaptureNs = std::max(counters_.lastCaptureNs, md.timestampNs);
  if (mayCarrySIP(p)) clock_.set(base::fromUnixNanos(md.timestampNs));
  if (progress_ && packets_ % kProgressEvery == 0) showProgress();
}

void ReplayObserver::showProgress() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextShow_) return;
  const double pct = fileSize_ ? 100.0 * static_cast<double>(std::min(offset_, fileSize_)) /
                                     static_cast<double>(fileSize_)
                               : 0.0;
  std::fprintf(stderr, "\r%s: %llu packets, %.0f%%", path_.c_str(),
               static_cast<unsigned long long>(packets_), pct);
  std::fflush(stderr);
  nextShow_ = now + std::chrono::milliseconds(250);
}

}  // namespace tavrel::replay
