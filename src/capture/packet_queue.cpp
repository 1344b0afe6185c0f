#include "capture/packet_queue.h"

#include <algorithm>

namespace tavrel::capture {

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
void PacketQueue::sleepUntil(std::atomic<bool>& sleeping, std::condition_variable& cv, Pred pred) {
  std::unique_lock lk(mu_);
  sleeping.store(true, std::memory_order_seq_cst);
  cv.wait(lk, pred);
  sleeping.store(false, std::memory_order_relaxed);
}

void PacketQueue::wake(std::atomic<bool>& sleeping, std::condition_variable& cv) {
  if (!sleeping.load(std::memory_order_seq_cst)) return;
  { std::lock_guard lk(mu_); }
  cv.notify_one();
}

bool PacketQueue::push(packet::Packet&& p, bool moreComing) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  auto hasRoom = [&] {
    return closed_.load(std::memory_order_seq_cst) ||
           tail - head_.load(std::memory_order_seq_cst) < slots_.size();
  };
  if (!hasRoom()) sleepUntil(producerSleeping_, notFull_, hasRoom);
  if (closed_.load(std::memory_order_acquire)) return false;
  slots_[tail % slots_.size()] = std::move(p);
  tail_.store(tail + 1, std::memory_order_seq_cst);
  if (!moreComing || tail + 1 - head_.load(std::memory_order_relaxed) >= kWakeBatch) {
    wake(consumerSleeping_, notEmpty_);
  }
  return true;
}

void PacketQueue::flush() {
  if (tail_.load(std::memory_order_relaxed) != head_.load(std::memory_order_seq_cst)) {
    wake(consumerSleeping_, notEmpty_);
  }
}

std::vector<uint8_t> PacketQueue::spareBuffer() {
  const uint64_t head = spareHead_.load(std::memory_order_relaxed);
  if (head == spareTail_.load(std::memory_order_acquire)) return {};
  std::vector<uint8_t> buf = std::move(spares_[head % spares_.size()]);
  spareHead_.store(head + 1, std::memory_order_release);
  return buf;
}

void PacketQueue::giveBack(std::vector<packet::Packet>& done) {
  uint64_t tail = spareTail_.load(std::memory_order_relaxed);
  const uint64_t head = spareHead_.load(std::memory_order_acquire);
  for (auto& p : done) {
    if (tail - head == spares_.size()) break;
    std::vector<uint8_t> buf = p.releaseFrame();
    if (buf.capacity() == 0 || buf.capacity() > kSpareMaxBytes) continue;
    buf.clear();
    spares_[tail % spares_.size()] = std::move(buf);
    ++tail;
  }
  spareTail_.store(tail, std::memory_order_release);
}

bool PacketQueue::nextBatch(std::vector<packet::Packet>& out) {
  giveBack(out);
  out.clear();
  const uint64_t head = head_.load(std::memory_order_relaxed);
  auto hasData = [&] {
    return tail_.load(std::memory_order_seq_cst) != head || closed_.load(std::memory_order_seq_cst);
  };
  if (!hasData()) sleepUntil(consumerSleeping_, notEmpty_, hasData);
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  if (tail == head) return false;  // closed and drained
  out.reserve(slots_.size());
  for (uint64_t i = head; i != tail; ++i) out.push_back(std::move(slots_[i % slots_.size()]));
  head_.store(tail, std::memory_order_seq_cst);
  wake(producerSleeping_, notFull_);
  return true;
}

std::optional<packet::Packet> PacketQueue::next() {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  auto hasData = [&] {
    return tail_.load(std::memory_order_seq_cst) != head || closed_.load(std::memory_order_seq_cst);
  };
  if (!hasData()) sleepUntil(consumerSleeping_, notEmpty_, hasData);
  if (tail_.load(std::memory_order_acquire) == head) return std::nullopt;
  std::optional<packet::Packet> p(std::move(slots_[head % slots_.size()]));
  head_.store(head + 1, std::memory_order_seq_cst);
  wake(producerSleeping_, notFull_);
  return p;
}

void PacketQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_.store(true, std::memory_order_seq_cst);
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

}  // namespace tavrel::capture
