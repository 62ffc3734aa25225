#pragma once

// A log line that any local program can make the service write (a refused call) is written at
// most once per interval for each key (the caller and the call); the next one written says how
// many were left out meanwhile. The decision only: the caller writes the line. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zolva {

class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogRateLimit(Clock::duration interval, size_t max_keys = 1024)
      : interval_(interval), max_keys_(max_keys) {}

  // Whether a line of `key` is written at `now`: the number of its lines left out since the
  // last one written (0 for the first), or nothing when this one is left out. Keys whose last
  // line is older than the interval are forgotten once more than max_keys are known.
  std::optional<uint64_t> admit(const std::string& key, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point written;
    uint64_t left_out = 0;
  };
  const Clock::duration interval_;
  const size_t max_keys_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

}  // namespace zolva
