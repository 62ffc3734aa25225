/*
 * Runs one operation at a time, either inline in submit or on a worker started at the first queued
 * one. Both paths set running_ under mu_ and release the lock while the operation executes, so an
 * operation may itself call submit and is then queued behind.
 */
#include "simhost/gpu/stream_queue.h"

namespace simhost::gpu {

StreamQueue::~StreamQueue() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !running_; });
    quit_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void StreamQueue::submit(std::function<void()> op, bool background) {
  std::unique_lock lock(mu_);
  // An empty queue is not enough, since the worker pops an operation before running it.
  if (!background && !running_ && queue_.empty()) {
    running_ = true;
    lock.unlock();
    op();
    lock.lock();
    running_ = false;
    lock.unlock();
    cv_.notify_all();
    return;
  }
  queue_.push_back(std::move(op));
  if (!worker_.joinable()) worker_ = std::thread([this] { worker_main(); });
  lock.unlock();
  cv_.notify_all();
}

void StreamQueue::worker_main() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Waiting on !running_ keeps the worker out while a submitter executes inline.
    cv_.wait(lock, [&] { return quit_ || (!queue_.empty() && !running_); });
    if (queue_.empty()) return;  // quit with nothing left
    std::function<void()> op = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    op();
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

void StreamQueue::synchronize() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.empty() && !running_; });
}

bool StreamQueue::idle() const {
  std::lock_guard lock(mu_);
  return queue_.empty() && !running_;
}

}  // namespace simhost::gpu
