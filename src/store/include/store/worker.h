// Worker: runs store operations on a thread of its own, so that the thread that produces them
// (the packet thread) never waits on the store's network.
//
// Submit queues an operation without waiting; a full queue refuses it. New work (what starts
// handling a message) is admitted only while the queue is at most half full, so the work of
// messages already under way (claims, writes, publishes) still finds room when a stalled store
// lets the queue fill up. The worker thread takes
// everything queued (up to a batch) in one go, runs the batch through Store::Execute (one round
// trip for the Redis store) and then calls each operation's done in submission order, on the
// worker thread. A done may submit further operations; they run in a later batch.
//
// Thread-safety: Submit and Drain may be called from any thread; done callbacks run on the
// worker thread only. The destructor (or Stop) runs what is queued, then joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "store/store.h"

namespace tavrel::store {

class Worker {
 public:
  // Ops one exchange carries at most.
  static constexpr size_t kBatch = 512;

  Worker(Store& st, size_t capacity);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues op; false (op dropped, its done not called) when the queue is stopped or full, or,
  // for new work, half full.
  bool Submit(Op op, bool new_work = false);

  // Waits until every op submitted before the call, and every op their done callbacks
  // submitted in turn, has run and been reported.
  void Drain();

  // Runs what is queued, then ends the thread; later submits are refused. Idempotent.
  void Stop();

 private:
  void Loop();

  Store& st_;
  const size_t capacity_;
  base::Channel<Op> queue_;
  std::mutex mu_;
  std::condition_variable idle_;
  // Guarded by mu_: ops accepted, taken off the queue by the worker, and reported (done called).
  uint64_t accepted_ = 0;
  uint64_t taken_ = 0;
  uint64_t reported_ = 0;
  std::thread thread_;
};

}  // namespace tavrel::store
