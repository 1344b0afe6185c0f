#include "capture/frame_ring.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

namespace tavrel::capture {
namespace {

// Records start on 16-byte boundaries, so the room left before the end of the ring is always
// 0 or enough for a header.
constexpr size_t kAlign = 16;
// A header whose caplen is this marks the rest of the ring as unused: the next record is at
// the start.
constexpr uint32_t kWrap = std::numeric_limits<uint32_t>::max();
// A consumer that finds the ring empty spins this long before it sleeps: a producer that is
// about to publish would otherwise pay a wake-up (a system call and a context switch) for
// nearly every frame.
constexpr auto kLinger = std::chrono::microseconds(50);

constexpr size_t AlignUp(size_t n) {
  return (n + kAlign - 1) / kAlign * kAlign;
}

}  // namespace

struct FrameRing::Record {
  int64_t timestamp_ns;
  uint32_t caplen;
  uint32_t length;
};

FrameRing::FrameRing(int link_type, int interface_index, uint32_t max_frame_bytes,
                     size_t max_frames, size_t bytes)
    : link_type_(link_type),
      interface_index_(interface_index),
      max_frame_bytes_(std::min(max_frame_bytes, kWrap - 1)),
      max_frames_(std::max<size_t>(max_frames, 1)),
      size_(std::max(AlignUp(bytes), 2 * RecordBytes(max_frame_bytes_))),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(size_)) {}

size_t FrameRing::RecordBytes(uint32_t caplen) const {
  static_assert(sizeof(Record) == kAlign);
  return sizeof(Record) + AlignUp(caplen);
}

bool FrameRing::HasRoom() const {
  if (put_frames_ - head_frames_.load(std::memory_order_seq_cst) >= max_frames_) return false;
  size_t need = RecordBytes(max_frame_bytes_);
  const size_t to_end = size_ - put_pos_ % size_;
  if (to_end < need) need += to_end;  // the frame would start over at the beginning
  return size_ - (put_pos_ - head_pos_.load(std::memory_order_seq_cst)) >= need;
}

// The sleeping flag and the positions are all sequentially consistent: a side that publishes
// frames (or room) and then finds the other side's flag clear knows that the other side will
// see them when it re-checks before sleeping. The mutex closes the gap between that check and
// the wait.
template <typename Pred>
void FrameRing::SleepUntil(std::atomic<bool>& sleeping, std::condition_variable& cv, Pred pred) {
  std::unique_lock lk(mu_);
  sleeping.store(true, std::memory_order_seq_cst);
  cv.wait(lk, pred);
  sleeping.store(false, std::memory_order_relaxed);
}

template <typename Pred>
void FrameRing::SleepFor(std::atomic<bool>& sleeping, std::condition_variable& cv,
                         std::chrono::nanoseconds wait, Pred pred) {
  std::unique_lock lk(mu_);
  sleeping.store(true, std::memory_order_seq_cst);
  cv.wait_for(lk, wait, pred);
  sleeping.store(false, std::memory_order_relaxed);
}

void FrameRing::Wake(std::atomic<bool>& sleeping, std::condition_variable& cv) {
  if (!sleeping.load(std::memory_order_seq_cst)) return;
  { std::lock_guard lk(mu_); }
  cv.notify_one();
}

bool FrameRing::WaitForRoom() {
  auto room = [&] { return closed_.load(std::memory_order_seq_cst) || HasRoom(); };
  if (!room()) {
    Publish();
    SleepUntil(producer_sleeping_, not_full_, room);
  }
  return !closed_.load(std::memory_order_acquire);
}

void FrameRing::Put(int64_t timestamp_ns, uint32_t length, packet::Bytes frame) {
  const auto caplen = static_cast<uint32_t>(std::min<size_t>(frame.size(), max_frame_bytes_));
  const size_t bytes = RecordBytes(caplen);
  size_t at = put_pos_ % size_;
  if (size_ - at < bytes) {
    const Record wrap{0, kWrap, 0};
    std::memcpy(&buf_[at], &wrap, sizeof wrap);
    put_pos_ += size_ - at;
    at = 0;
  }
  const Record r{timestamp_ns, caplen, length};
  std::memcpy(&buf_[at], &r, sizeof r);
  if (caplen > 0)
    std::memcpy(&buf_[at + sizeof r], frame.data(), caplen);  // empty: data may be null
  put_pos_ += bytes;
  ++put_frames_;
}

void FrameRing::Publish() {
  tail_pos_.store(put_pos_, std::memory_order_seq_cst);
  Wake(consumer_sleeping_, not_empty_);
}

bool FrameRing::Push(int64_t timestamp_ns, uint32_t length, packet::Bytes frame) {
  if (!WaitForRoom()) return false;
  Put(timestamp_ns, length, frame);
  Publish();
  return true;
}

uint64_t FrameRing::Deliver(PacketSink& sink, uint64_t head, uint64_t tail, size_t max, size_t& n) {
  while (head != tail && n < max) {
    const size_t at = head % size_;
    Record r{};
    std::memcpy(&r, &buf_[at], sizeof r);
    if (r.caplen == kWrap) {
      head += size_ - at;
      continue;
    }
    packet::Metadata meta;
    meta.timestamp_ns = r.timestamp_ns;
    meta.capture_length = r.caplen;
    meta.length = r.length;
    meta.interface_index = interface_index_;
    const packet::Packet p(packet::Bytes(&buf_[at + sizeof r], r.caplen), link_type_, meta);
    sink.OnPacket(p);
    head += RecordBytes(r.caplen);
    ++n;
  }
  return head;
}

ReadResult FrameRing::Read(PacketSink& sink, size_t max, std::chrono::nanoseconds wait) {
  const uint64_t head = head_pos_.load(std::memory_order_relaxed);
  auto ready = [&] {
    return tail_pos_.load(std::memory_order_seq_cst) != head ||
           closed_.load(std::memory_order_seq_cst);
  };
  if (!ready()) {
    const auto until = std::chrono::steady_clock::now() + kLinger;
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (!ready()) SleepFor(consumer_sleeping_, not_empty_, wait, ready);
  }
  // Closed before the tail is read: whatever was published before the close is then seen.
  const bool closed = Closed();
  const uint64_t tail = tail_pos_.load(std::memory_order_acquire);
  if (tail == head) return closed ? ReadResult::kEnd : ReadResult::kIdle;
  size_t n = 0;
  const uint64_t next = Deliver(sink, head, tail, max, n);
  head_frames_.store(head_frames_.load(std::memory_order_relaxed) + n, std::memory_order_seq_cst);
  head_pos_.store(next, std::memory_order_seq_cst);
  Wake(producer_sleeping_, not_full_);
  return ReadResult::kPackets;
}

void FrameRing::Close() {
  {
    std::lock_guard lk(mu_);
    closed_.store(true, std::memory_order_seq_cst);
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

}  // namespace tavrel::capture
