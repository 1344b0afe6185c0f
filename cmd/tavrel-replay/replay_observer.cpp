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
bool MayCarrySIP(const packet::Packet& p) {
  const auto& ip = p.IPv4Layer();
  if (!ip) return false;
  if (ip->IsFragment() || ip->protocol == kProtoTCP) return true;
  const auto& udp = p.UDPLayer();
  if (!udp) return false;
  const std::string_view text(reinterpret_cast<const char*>(udp->payload.data()),
                              udp->payload.size());
  return sipmsg::MaybeSIP(text);
}

}  // namespace

ReplayObserver::ReplayObserver(base::ManualClock& clock, Counters& counters, std::string path,
                               uint64_t file_size, bool progress)
    : clock_(clock),
      counters_(counters),
      path_(std::move(path)),
      file_size_(file_size),
      progress_(progress),
      next_show_(std::chrono::steady_clock::now()) {}

ReplayObserver::~ReplayObserver() {
  if (progress_) {
    std::fprintf(stderr, "\r%s: %llu packets, 100%%\n", path_.c_str(),
                 static_cast<unsigned long long>(packets_));
  }
}

void ReplayObserver::Observe(const packet::Packet& p) {
  const auto& md = p.Meta();
  ++packets_;
  offset_ += 16 + md.capture_length;
  ++counters_.packets;
  counters_.bytes += md.capture_length;
  counters_.last_capture_ns = std::max(counters_.last_capture_ns, md.timestamp_ns);
  if (MayCarrySIP(p)) clock_.Set(base::FromUnixNanos(md.timestamp_ns));
  if (progress_ && packets_ % kProgressEvery == 0) ShowProgress();
}

void ReplayObserver::ShowProgress() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_show_) return;
  const double pct = file_size_ ? 100.0 * static_cast<double>(std::min(offset_, file_size_)) /
                                      static_cast<double>(file_size_)
                                : 0.0;
  std::fprintf(stderr, "\r%s: %llu packets, %.0f%%", path_.c_str(),
               static_cast<unsigned long long>(packets_), pct);
  std::fflush(stderr);
  next_show_ = now + std::chrono::milliseconds(250);
}

}  // namespace tavrel::replay
