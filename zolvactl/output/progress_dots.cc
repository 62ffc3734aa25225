/*
 * Prints dots from a background thread until Stop() sets stop_ under the mutex, wakes the thread
 * and joins it.
 */
#include "zolvactl/output/progress_dots.h"

#include <cstdio>

namespace zolvactl::zvoutput {

ProgressDots::ProgressDots(bool quiet, std::chrono::milliseconds interval)
    : quiet_(quiet), interval_(interval), task_([this] { loop(); }) {}

ProgressDots::~ProgressDots() {
  Stop();
}

void ProgressDots::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // After the first join the thread is no longer joinable, so the destructor may call Stop()
  // again.
  if (task_.joinable()) task_.join();
}

int ProgressDots::dots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dots_;
}

void ProgressDots::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!wake_.wait_until(lock, next, [this] { return stop_; })) {
    // Advancing from the previous deadline keeps delays from adding up.
    next += interval_;
    if (quiet_) continue;
    std::fputc('.', stdout);
    std::fflush(stdout);
    ++dots_;
  }
}

}  // namespace zolvactl::zvoutput
