// The work queue of one emulated stream: operations run in submission order, one at a time.
//
// An operation submitted to an idle stream runs at once on the submitting thread (a valid
// schedule for asynchronous work that nobody waits for yet); otherwise, and always for
// `background` work such as a persistent grid, it waits in the queue for the stream's worker
// thread, which is started on first need and joined by the destructor.
// Operations must not throw. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace simhost::gpu {

class StreamQueue {
 public:
  StreamQueue() = default;
  ~StreamQueue();  // waits for the queued work, then joins the worker
  StreamQueue(const StreamQueue&) = delete;
  StreamQueue& operator=(const StreamQueue&) = delete;

  void submit(std::function<void()> op, bool background);
  void synchronize();  // returns when every operation submitted so far has finished
  bool idle() const;

 private:
  void worker_main();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;  // an operation is executing (inline or on the worker)
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace simhost::gpu
