/*
 * Runs queued store operations in batches on one thread and calls each op's done callback there,
 * with counters under mu_ tracking progress for Submit and Drain.
 */
#include "store/worker.h"

namespace tavrel::store {

Worker::Worker(Store& st, size_t capacity) : st_(st), capacity_(capacity), queue_(capacity) {
  thread_ = std::thread([this] { Loop(); });
}

Worker::~Worker() {
  Stop();
}

bool Worker::Submit(Op op, bool new_work) {
  std::lock_guard lk(mu_);
  // New work may fill only half the queue: with capacity 8 it is refused once 4 ops wait, leaving
  // room for the rest.
  if (new_work && accepted_ - taken_ >= capacity_ / 2) return false;
  if (!queue_.TrySend(std::move(op))) return false;
  ++accepted_;
  return true;
}

void Worker::Drain() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return reported_ == accepted_; });
}

void Worker::Stop() {
  queue_.Close();
  if (thread_.joinable()) thread_.join();
}

void Worker::Loop() {
  std::vector<Op> batch;
  batch.reserve(kBatch);
  while (queue_.ReceiveBatch(batch, kBatch)) {
    {
      std::lock_guard lk(mu_);
      taken_ += batch.size();
    }
    st_.Execute(batch);
    for (Op& op : batch) {
      if (op.done) op.done(op);
    }
    {
      std::lock_guard lk(mu_);
      reported_ += batch.size();
    }
    idle_.notify_all();
    batch.clear();
  }
}

}  // namespace tavrel::store
