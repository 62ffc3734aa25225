#pragma once

#include <functional>
#include <future>
#include <thread>

#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// One short job on a thread of its own. The thread starts in the constructor and holds
// pointers into this object, so an AsyncTask is never copied or moved while it runs; it
// lives in a TaskGroup list node or as a local object.
//
// The body returns 0 on success or a negative errno-style number. A body must not throw;
// if one does anyway, the exception is logged and the job's result is -1, so nothing
// crosses the thread boundary.
class AsyncTask {
 public:
  using Body = std::function<ErrnoResult()>;

  // Throws std::system_error (resource unavailable) when the thread cannot be started.
  explicit AsyncTask(Body body);
  // Joins the thread if the owner has not done so.
  ~AsyncTask();

  AsyncTask(const AsyncTask&) = delete;
  AsyncTask& operator=(const AsyncTask&) = delete;
  AsyncTask(AsyncTask&&) = delete;
  AsyncTask& operator=(AsyncTask&&) = delete;

  // Blocks until the body has returned and gives its result. Call once.
  ErrnoResult get() { return future_.get(); }
  // Joins the thread; a no-op when already joined.
  void join();

 private:
  void run() noexcept;

  std::promise<ErrnoResult> promise_;
  std::future<ErrnoResult> future_;
  Body body_;
  std::thread thread_;  // last: started after every other field exists
};

}  // namespace zolva
