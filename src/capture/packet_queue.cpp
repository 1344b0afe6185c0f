/*
 * Hands packets from one producer thread to one consumer thread through a fixed ring, and sends
 * emptied frame buffers back through a second ring for reuse. The indices count up without being
 * reduced: a slot is the index modulo the ring size, and tail minus head is the number in use.
 * Each side can read its own index relaxed because no one else writes it. NextBatch returns the
 * buffers of the previous batch, and SpareBuffer takes them out on the producer's side.
 */
#include "capture/packet_queue.h"

#include <algorithm>

namespace tavrel::capture {

// A capacity of 0 becomes 1, so the modulo never divides by zero. spares_ is sized from slots_ and
// so must be declared after it.
PacketQueue::PacketQueue(size_t capacity)
    : slots_(std::max<size_t>(capacity, 1)), spares_(slots_.size()) {}

size_t PacketQueue::size() const {
  return static_cast<size_t>(tail_.load(std::memory_order_acquire) -
                             head_.load(std::memory_order_acquire));
}

// The sleeping flag and the index are both sequentially consistent: a side that publishes
// new data (or room) and then finds the other side's flag clear knows that the other side
// will see the data when it re-checks before sleeping. The mutex closes the gap between that
// check and the wait.
template <typename Pred>
void PacketQueue::SleepUntil(std::atomic<bool>& sleeping, std::condition_variable& cv, Pred pred) {
  std::unique_lock lk(mu_);
  sleeping.store(true, std::memory_order_seq_cst);
  cv.wait(lk, pred);
  sleeping.store(false, std::memory_order_relaxed);
}

void PacketQueue::Wake(std::atomic<bool>& sleeping, std::condition_variable& cv) {
  if (!sleeping.load(std::memory_order_seq_cst)) return;
  { std::lock_guard lk(mu_); }
  cv.notify_one();
}

bool PacketQueue::Push(packet::Packet&& p, bool more_coming) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  auto has_room = [&] {
    return closed_.load(std::memory_order_seq_cst) ||
           tail - head_.load(std::memory_order_seq_cst) < slots_.size();
  };
  if (!has_room()) SleepUntil(producer_sleeping_, not_full_, has_room);
  if (closed_.load(std::memory_order_acquire)) return false;
  // With 4 slots, tail 6 and head 3, three are in use and this packet goes to slot 2. The tail is
  // stored after the move, so the consumer never sees a half-written slot. When Push returns
  // false, p has not been moved from.
  slots_[tail % slots_.size()] = std::move(p);
  tail_.store(tail + 1, std::memory_order_seq_cst);
  // A run pushed with more_coming set must end in Flush or in a push without it, or a sleeping
  // consumer may stay asleep over fewer than kWakeBatch packets.
  if (!more_coming || tail + 1 - head_.load(std::memory_order_relaxed) >= kWakeBatch) {
    Wake(consumer_sleeping_, not_empty_);
  }
  return true;
}

void PacketQueue::Flush() {
  if (tail_.load(std::memory_order_relaxed) != head_.load(std::memory_order_seq_cst)) {
    Wake(consumer_sleeping_, not_empty_);
  }
}

std::vector<uint8_t> PacketQueue::SpareBuffer() {
  const uint64_t head = spare_head_.load(std::memory_order_relaxed);
  if (head == spare_tail_.load(std::memory_order_acquire)) return {};
  std::vector<uint8_t> buf = std::move(spares_[head % spares_.size()]);
  spare_head_.store(head + 1, std::memory_order_release);
  return buf;
}

void PacketQueue::GiveBack(std::vector<packet::Packet>& done) {
  uint64_t tail = spare_tail_.load(std::memory_order_relaxed);
  const uint64_t head = spare_head_.load(std::memory_order_acquire);
  for (auto& p : done) {
    if (tail - head == spares_.size()) break;
    std::vector<uint8_t> buf = p.ReleaseFrame();
    if (buf.capacity() == 0 || buf.capacity() > kSpareMaxBytes) continue;
    buf.clear();
    spares_[tail % spares_.size()] = std::move(buf);
    ++tail;
  }
  spare_tail_.store(tail, std::memory_order_release);
}

bool PacketQueue::NextBatch(std::vector<packet::Packet>& out) {
  GiveBack(out);
  out.clear();
  const uint64_t head = head_.load(std::memory_order_relaxed);
  auto has_data = [&] {
    return tail_.load(std::memory_order_seq_cst) != head || closed_.load(std::memory_order_seq_cst);
  };
  if (!has_data()) SleepUntil(consumer_sleeping_, not_empty_, has_data);
  // The tail is read again after closed_ was seen, so packets pushed before Close are still
  // delivered.
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  if (tail == head) return false;  // closed and drained
  out.reserve(slots_.size());
  for (uint64_t i = head; i != tail; ++i) out.push_back(std::move(slots_[i % slots_.size()]));
  head_.store(tail, std::memory_order_seq_cst);
  Wake(producer_sleeping_, not_full_);
  return true;
}

std::optional<packet::Packet> PacketQueue::Next() {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  auto has_data = [&] {
    return tail_.load(std::memory_order_seq_cst) != head || closed_.load(std::memory_order_seq_cst);
  };
  if (!has_data()) SleepUntil(consumer_sleeping_, not_empty_, has_data);
  if (tail_.load(std::memory_order_acquire) == head) return std::nullopt;
  std::optional<packet::Packet> p(std::move(slots_[head % slots_.size()]));
  head_.store(head + 1, std::memory_order_seq_cst);
  Wake(producer_sleeping_, not_full_);
  return p;
}

void PacketQueue::Close() {
  {
    // Taking the mutex keeps the store from falling between a sleeper's check and its wait, where
    // the notification would be lost.
    std::lock_guard lk(mu_);
    closed_.store(true, std::memory_order_seq_cst);
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

}  // namespace tavrel::capture
