// PacketQueue: the bounded hand-over of decoded packets from the capture reader to the packet
// loop.
//
// One producer thread and one consumer thread (single-producer, single-consumer). It holds at
// most capacity() packets (1000 for a capture); `push` waits while it is full, so a slow
// consumer backs the reader up into the kernel buffer instead of losing packets here. The
// consumer takes everything queued at once through `NextBatch`: the ring itself needs no lock,
// and a side only sleeps (and is only woken) when the ring is empty or full, which is what
// lets the hand-over keep up with libpcap's read rate.
// `close` may be called from any thread: a waiting `push` then fails and the consumer drains
// what is left before seeing the end.
// Buffers come back: `NextBatch` hands the frame buffers of the previous batch's packets
// (those still in `out`, up to a bound) back to the producer, which refills them through
// `SpareBuffer`, so a steady capture allocates no frame memory once warmed up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "packet/packet.h"

namespace tavrel::capture {

class PacketQueue {
 public:
  static constexpr size_t kCapacity = 1000;

  explicit PacketQueue(size_t capacity = kCapacity);
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  size_t Capacity() const { return slots_.size(); }
  // Packets queued now (a snapshot).
  size_t size() const;

  // Producer only. Waits while the queue is full. Returns false, dropping p, once the queue
  // is closed. With more_coming, a sleeping consumer is only woken once kWakeBatch packets
  // are queued: a producer that knows more packets follow at once saves a wake-up per
  // packet, and must call flush() before it pauses.
  bool Push(packet::Packet&& p, bool more_coming = false);
  // Producer only. Wakes a sleeping consumer if anything is queued.
  void Flush();
  static constexpr size_t kWakeBatch = 256;
  // Buffers larger than this (jumbo frames) are freed instead of given back, which bounds the
  // spare memory to capacity() of them.
  static constexpr size_t kSpareMaxBytes = 4096;

  // Producer only. An empty buffer to fill with the next frame: one given back by the
  // consumer (keeping its capacity) when there is one, else a new one.
  std::vector<uint8_t> SpareBuffer();

  // Consumer only. Waits until at least one packet is queued, then replaces the contents of
  // out with every queued packet, oldest first. Returns false (with out empty) once the queue
  // is closed and drained. The frames of the packets that were in out are given back for
  // reuse, so views into them end here (as they would when the packets are destroyed).
  bool NextBatch(std::vector<packet::Packet>& out);

  // Consumer only. One packet at a time (for tests and tools); nothing once closed and
  // drained.
  std::optional<packet::Packet> Next();

  // Any thread; idempotent.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  // Waits until pred() holds; the flag tells the other side that this side sleeps.
  template <typename Pred>
  void SleepUntil(std::atomic<bool>& sleeping, std::condition_variable& cv, Pred pred);
  void Wake(std::atomic<bool>& sleeping, std::condition_variable& cv);
  // Moves the frames of done into the spare ring while it has room.
  void GiveBack(std::vector<packet::Packet>& done);

  std::vector<packet::Packet> slots_;  // ring storage, fixed size
  // head_ is written by the consumer only, tail_ by the producer only; both only grow.
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<bool> closed_{false};
  std::atomic<bool> consumer_sleeping_{false};
  std::atomic<bool> producer_sleeping_{false};
  // Spare buffers flow back from the consumer (spare_tail_) to the producer (spare_head_).
  std::vector<std::vector<uint8_t>> spares_;
  alignas(64) std::atomic<uint64_t> spare_head_{0};
  alignas(64) std::atomic<uint64_t> spare_tail_{0};
  std::mutex mu_;  // only taken to sleep or wake
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
};

}  // namespace tavrel::capture
