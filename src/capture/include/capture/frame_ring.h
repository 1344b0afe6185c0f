// FrameRing: the bounded hand-over of raw frames from a live capture's reader thread to the
// packet thread.
//
// One producer thread and one consumer thread. The producer copies each frame once, with its
// capture time and lengths, into one contiguous byte ring (Put) and makes what it wrote
// visible in batches (Publish). The consumer takes everything published in one go (Read):
// it decodes each frame in place into a packet::Packet that views the ring, hands it to a
// PacketSink, and only gives the room back once the whole batch is done. Nothing is allocated
// after construction.
//
// The ring holds at most MaxFrames() frames and at most its byte size (65 536 and 32 MiB for a
// capture: beside the kernel buffer, it absorbs what the packet thread falls behind while a
// burst of new calls creates their series); a producer that finds no room waits (WaitForRoom),
// so a slow consumer backs the reader up into the kernel buffer instead of losing packets here. A
// side only sleeps, and is only woken, when the ring is empty or full; the indexes need no lock.
// mu_ is only taken to sleep or wake. Close may be called from any thread: a waiting producer is
// released and gets false, and the consumer drains what was published before it sees the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "capture/sink.h"
#include "packet/packet.h"

namespace tavrel::capture {

class FrameRing {
 public:
  static constexpr size_t kMaxFrames = 65536;
  static constexpr size_t kDefaultBytes = size_t{32} << 20;

  // Frames are decoded as link_type and stamped with interface_index. bytes is rounded up to
  // hold at least two frames of max_frame_bytes, so that any frame up to that size fits.
  FrameRing(int link_type, int interface_index, uint32_t max_frame_bytes,
            size_t max_frames = kMaxFrames, size_t bytes = kDefaultBytes);
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  size_t MaxFrames() const { return max_frames_; }
  uint32_t MaxFrameBytes() const { return max_frame_bytes_; }

  // Producer only. Whether a frame of MaxFrameBytes() fits now.
  bool HasRoom() const;
  // Producer only. Waits until HasRoom() (then true) or the ring is closed (then false).
  // Publishes first, so a consumer never waits for frames the producer still holds back.
  bool WaitForRoom();
  // Producer only; HasRoom() must hold. Copies the frame in, cut to MaxFrameBytes(); the
  // consumer sees it after the next Publish.
  void Put(int64_t timestamp_ns, uint32_t length, packet::Bytes frame);
  // Producer only. Makes every frame put so far visible and wakes a sleeping consumer.
  void Publish();
  // Producer only: WaitForRoom, Put and Publish for one frame. False once closed.
  bool Push(int64_t timestamp_ns, uint32_t length, packet::Bytes frame);

  // Consumer only. Hands up to max published frames to sink, oldest first. When none is
  // published it lingers briefly for the producer and then sleeps up to wait. kEnd once the
  // ring is closed and everything published has been read.
  ReadResult Read(PacketSink& sink, size_t max, std::chrono::nanoseconds wait);

  // Any thread; idempotent.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  struct Record;  // the header in front of each frame

  size_t RecordBytes(uint32_t caplen) const;
  // Waits until pred() holds; the flag tells the other side that this side sleeps. With a
  // wait, gives up when it passes.
  template <typename Pred>
  void SleepUntil(std::atomic<bool>& sleeping, std::condition_variable& cv, Pred pred);
  template <typename Pred>
  void SleepFor(std::atomic<bool>& sleeping, std::condition_variable& cv,
                std::chrono::nanoseconds wait, Pred pred);
  void Wake(std::atomic<bool>& sleeping, std::condition_variable& cv);
  // Consumer: delivers the records in [head, tail), at most max; returns the new head.
  uint64_t Deliver(PacketSink& sink, uint64_t head, uint64_t tail, size_t max, size_t& n);

  // Constant after construction.
  const int link_type_;
  const int interface_index_;
  const uint32_t max_frame_bytes_;
  const size_t max_frames_;
  const size_t size_;
  const std::unique_ptr<uint8_t[]> buf_;

  // Producer only: where the next frame goes, and frames put so far (both only grow).
  uint64_t put_pos_ = 0;
  uint64_t put_frames_ = 0;
  // Byte positions and frame counts; tail_* written by the producer, head_* by the consumer.
  alignas(64) std::atomic<uint64_t> tail_pos_{0};
  alignas(64) std::atomic<uint64_t> head_pos_{0};
  std::atomic<uint64_t> head_frames_{0};
  alignas(64) std::atomic<bool> closed_{false};
  std::atomic<bool> consumer_sleeping_{false};
  std::atomic<bool> producer_sleeping_{false};
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
};

}  // namespace tavrel::capture
