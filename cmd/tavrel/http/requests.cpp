/*
 * Maps each serving thread to its client's port under one mutex; Busy scans the values, since the
 * map is keyed by thread.
 */
#include "http/requests.h"

#include <algorithm>

namespace tavrel::http {

void RequestsInProgress::Begin(int remote_port) {
  std::lock_guard lk(mu_);
  ports_[std::this_thread::get_id()] = remote_port;
}

void RequestsInProgress::End() {
  std::lock_guard lk(mu_);
  // Erasing an absent key does nothing.
  ports_.erase(std::this_thread::get_id());
}

bool RequestsInProgress::Busy(int remote_port) const {
  std::lock_guard lk(mu_);
  return std::any_of(ports_.begin(), ports_.end(),
                     [&](const auto& entry) { return entry.second == remote_port; });
}

}  // namespace tavrel::http
