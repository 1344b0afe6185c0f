// Channel<T>: a bounded, closable FIFO queue between threads.
//
// `send` waits while the queue is full; `TrySend` never waits and drops what does not fit;
// `receive` waits for an item and returns nothing once the channel is closed and drained.
// Sending to a closed channel fails (returns false) instead of delivering. Wake-ups are only
// issued when the other side sleeps, and `ReceiveBatch` takes everything queued under one lock,
// so a busy producer and consumer pass items with few system calls.
// `SelectReady` waits on several channels at once. All members are safe to call from any thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <vector>

namespace tavrel::base {

// Wakes a thread that waits on several channels.
class Waker {
 public:
  void Notify() {
    {
      std::lock_guard lk(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // Waits until notified or until st is stopped; consumes the notification.
  void Wait(std::stop_token st) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, st, [&] { return fired_; });
    fired_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

class ChannelBase {
 public:
  virtual ~ChannelBase() = default;
  // True when a receive would not wait: an item is queued or the channel is closed.
  virtual bool ReadyToReceive() = 0;
  virtual void Attach(Waker* w) = 0;
  virtual void Detach(Waker* w) = 0;
};

template <typename T>
class Channel : public ChannelBase {
 public:
  explicit Channel(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return capacity_; }

  // Waits while full. Returns false (and drops v) when the channel is or becomes closed.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    ++senders_waiting_;
    not_full_.wait(lk, [&] { return closed_ || q_.size() < capacity_; });
    --senders_waiting_;
    if (closed_) return false;
    PushLocked(std::move(v), lk);
    return true;
  }

  // Like send, but gives up (returning false) when st is stopped.
  bool Send(T v, std::stop_token st) {
    std::unique_lock lk(mu_);
    ++senders_waiting_;
    not_full_.wait(lk, st, [&] { return closed_ || q_.size() < capacity_; });
    --senders_waiting_;
    if (closed_ || q_.size() >= capacity_) return false;
    PushLocked(std::move(v), lk);
    return true;
  }

  // Never waits. Returns false when full or closed.
  bool TrySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    PushLocked(std::move(v), lk);
    return true;
  }

  // Waits for an item; nothing once closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lk(mu_);
    ++receivers_waiting_;
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    --receivers_waiting_;
    return PopLocked(lk);
  }

  // Like receive, but also returns nothing when st is stopped.
  std::optional<T> Receive(std::stop_token st) {
    std::unique_lock lk(mu_);
    ++receivers_waiting_;
    not_empty_.wait(lk, st, [&] { return closed_ || !q_.empty(); });
    --receivers_waiting_;
    return PopLocked(lk);
  }

  std::optional<T> TryReceive() {
    std::unique_lock lk(mu_);
    return PopLocked(lk);
  }

  // Waits for at least one item, then moves up to max queued items into out (appending).
  // Returns false once the channel is closed and empty.
  bool ReceiveBatch(std::vector<T>& out, size_t max) {
    std::unique_lock lk(mu_);
    ++receivers_waiting_;
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    --receivers_waiting_;
    if (q_.empty()) return false;
    const size_t n = std::min(max, q_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    const bool wake = senders_waiting_ > 0;
    lk.unlock();
    if (wake) not_full_.notify_all();
    return true;
  }

  // After close, sends fail and receivers drain what is left. Idempotent.
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      NotifyWakersLocked();
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  size_t size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

  bool ReadyToReceive() override {
    std::lock_guard lk(mu_);
    return closed_ || !q_.empty();
  }
  void Attach(Waker* w) override {
    std::lock_guard lk(mu_);
    wakers_.push_back(w);
  }
  void Detach(Waker* w) override {
    std::lock_guard lk(mu_);
    wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), w), wakers_.end());
  }

 private:
  void PushLocked(T v, std::unique_lock<std::mutex>& lk) {
    q_.push_back(std::move(v));
    const bool wake = receivers_waiting_ > 0;
    NotifyWakersLocked();
    lk.unlock();
    if (wake) not_empty_.notify_one();
  }

  // Wakers are notified under mu_: a selecting thread detaches (under mu_) before its Waker
  // goes away, so a Waker in wakers_ is alive here. Lock order: a channel, then a Waker.
  void NotifyWakersLocked() {
    for (auto* w : wakers_) w->Notify();
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    const bool wake = senders_waiting_ > 0;
    lk.unlock();
    if (wake) not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  // Guarded by mu_.
  std::deque<T> q_;
  bool closed_ = false;
  int senders_waiting_ = 0;
  int receivers_waiting_ = 0;
  std::vector<Waker*> wakers_;
};

// Waits until at least one of chans is ready to receive (an item queued, or closed) and
// returns the index of one ready channel, chosen at random so that none starves. Returns -1
// when st is stopped first.
inline int SelectReady(const std::vector<ChannelBase*>& chans, std::stop_token st) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  Waker w;
  for (auto* c : chans) c->Attach(&w);
  int chosen = -1;
  while (!st.stop_requested()) {
    std::vector<int> ready;
    for (size_t i = 0; i < chans.size(); ++i) {
      if (chans[i]->ReadyToReceive()) ready.push_back(static_cast<int>(i));
    }
    if (!ready.empty()) {
      chosen = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng)];
      break;
    }
    w.Wait(st);
  }
  for (auto* c : chans) c->Detach(&w);
  return chosen;
}

}  // namespace tavrel::base
