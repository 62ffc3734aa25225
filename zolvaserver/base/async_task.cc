/*
 * Runs a body on its own thread and passes its result, or -1 after an exception, through a promise
 * to whoever waits on the future.
 */
#include "zolvaserver/base/async_task.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace zolva {

AsyncTask::AsyncTask(Body body)
    : future_(promise_.get_future()), body_(std::move(body)), thread_(&AsyncTask::run, this) {}

AsyncTask::~AsyncTask() {
  join();
}

void AsyncTask::join() {
  // std::thread::join throws when the thread is not joinable.
  if (thread_.joinable()) thread_.join();
}

void AsyncTask::run() noexcept {
  ErrnoResult result = -1;
  try {
    result = body_();
  } catch (const std::exception& e) {
    spdlog::error("Task body threw: {}", e.what());
  } catch (...) {
    spdlog::error("Task body threw an unknown exception");
  }
  promise_.set_value(result);
}

}  // namespace zolva
