#include "http/connections.h"

#include <sys/socket.h>

#include <algorithm>

namespace tavrel::http {
namespace {

// How often the reaper looks for connections past their deadline.
constexpr std::chrono::milliseconds kReapEvery(100);

}  // namespace

ConnectionTable::ConnectionTable(ConnectionLimits limits) : limits_(limits) {
  reaper_ = std::thread([this] { Reap(); });
}

ConnectionTable::~ConnectionTable() {
  {
    std::lock_guard lk(mu_);
    stop_reaper_ = true;
  }
  reaper_cv_.notify_all();
  reaper_.join();
}

void ConnectionTable::Shut(Conn& c) {
  if (c.shut) return;
  c.shut = true;
  ::shutdown(c.fd, SHUT_RDWR);
}

std::map<uint64_t, ConnectionTable::Conn>::iterator ConnectionTable::OldestWaiting(
    const std::string* address) {
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    const Conn& c = it->second;
    if (c.phase == Phase::kServing || c.shut) continue;
    if (address != nullptr && c.address != *address) continue;
    return it;
  }
  return conns_.end();
}

std::chrono::milliseconds ConnectionTable::Limit(Phase p) const {
  switch (p) {
    case Phase::kIdle:
      return limits_.idle;
    case Phase::kHeaders:
      return limits_.headers;
    case Phase::kBody:
      return limits_.body;
    case Phase::kServing:
      break;
  }
  return std::chrono::milliseconds::max();
}

uint64_t ConnectionTable::Reserve() {
  std::unique_lock lk(mu_);
  while (reserved_ >= limits_.max_connections) {
    // Shed one waiting connection per freed slot needed; its thread frees the slot soon.
    if (const auto it = OldestWaiting(nullptr); it != conns_.end()) Shut(it->second);
    cv_.wait_for(lk, kReapEvery);
  }
  ++reserved_;
  return next_id_++;
}

std::optional<uint64_t> ConnectionTable::Open(uint64_t id, int fd, const std::string& address) {
  std::unique_lock lk(mu_);
  size_t& n = per_address_[address];
  if (n >= limits_.max_per_address) {
    // The newcomer itself is shed when it is the address's oldest waiting connection (its
    // thread may open it after younger ones), and refused when all the others are serving.
    const auto oldest = OldestWaiting(&address);
    if (oldest == conns_.end() || oldest->first > id) {
      --reserved_;
      lk.unlock();
      cv_.notify_all();
      return std::nullopt;
    }
    // The shed connection still counts until its thread closes it: the address holds one
    // more than its cap for that moment.
    Shut(oldest->second);
  }
  ++n;
  Conn& c = conns_[id] = Conn{fd, address, Phase::kIdle, std::chrono::steady_clock::now(), false};
  if (closing_) Shut(c);
  return id;
}

void ConnectionTable::Close(uint64_t id) {
  {
    std::lock_guard lk(mu_);
    const auto it = conns_.find(id);
    if (it == conns_.end()) return;
    const auto a = per_address_.find(it->second.address);
    if (a != per_address_.end() && --a->second == 0) per_address_.erase(a);
    conns_.erase(it);
    --reserved_;
  }
  cv_.notify_all();
}

void ConnectionTable::SetPhase(uint64_t id, Phase p) {
  std::lock_guard lk(mu_);
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second.phase = p;
  it->second.since = std::chrono::steady_clock::now();
  if (closing_ && p != Phase::kServing) Shut(it->second);
}

bool ConnectionTable::IsIdle(uint64_t id) const {
  std::lock_guard lk(mu_);
  const auto it = conns_.find(id);
  return it != conns_.end() && it->second.phase == Phase::kIdle;
}

void ConnectionTable::CloseWaiting() {
  std::lock_guard lk(mu_);
  closing_ = true;
  for (auto& [id, c] : conns_) {
    if (c.phase != Phase::kServing) Shut(c);
  }
}

void ConnectionTable::CloseAll() {
  std::lock_guard lk(mu_);
  closing_ = true;
  for (auto& [id, c] : conns_) Shut(c);
}

size_t ConnectionTable::Open() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void ConnectionTable::Reap() {
  std::unique_lock lk(mu_);
  while (!stop_reaper_) {
    reaper_cv_.wait_for(lk, kReapEvery);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, c] : conns_) {
      if (c.phase != Phase::kServing && now - c.since >= Limit(c.phase)) Shut(c);
    }
  }
}

}  // namespace tavrel::http
