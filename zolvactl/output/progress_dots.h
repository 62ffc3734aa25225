// Progress dots for the long calls: while a call waits, a task writes "." to
// standard output at every tick (every second) unless quiet. Stop() ends the
// task and returns only after its last step, so no dot follows the result.
// No line end is written after the dots.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zolvactl::zvoutput {

class ProgressDots {
 public:
  explicit ProgressDots(bool quiet, std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~ProgressDots();  // stops
  ProgressDots(const ProgressDots&) = delete;
  ProgressDots& operator=(const ProgressDots&) = delete;

  void Stop();
  // Dots written so far.
  int dots() const;

 private:
  void loop();

  const bool quiet_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  int dots_ = 0;
  std::thread task_;
};

}  // namespace zolvactl::zvoutput
