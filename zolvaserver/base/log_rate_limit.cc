#include "zolvaserver/base/log_rate_limit.h"

namespace zolva {

std::optional<uint64_t> LogRateLimit::admit(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && now - it->second.written < interval_) {
    ++it->second.left_out;
    return std::nullopt;
  }
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) {
      // Keys whose interval has passed: their next line is written anyway, with its count.
      std::erase_if(entries_, [&](const auto& e) {
        return now - e.second.written >= interval_ && e.second.left_out == 0;
      });
    }
    it = entries_.emplace(key, Entry{now, 0}).first;
    return 0;
  }
  const uint64_t left_out = it->second.left_out;
  it->second = Entry{now, 0};
  return left_out;
}

}  // namespace zolva
