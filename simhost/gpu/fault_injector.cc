/*
 * Decides for each call whether it fails, from per-function totals and a list of rules that carry
 * their own counters, all guarded by one mutex. The external source is asked last, after the lock
 * is released.
 */
#include "simhost/gpu/fault_injector.h"

namespace simhost::gpu {

FaultInjector::FaultInjector(std::vector<FaultRule> rules) {
  for (FaultRule& r : rules) rules_.push_back({std::move(r), 0});
}

void FaultInjector::add(FaultRule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(rule), 0});
}

void FaultInjector::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

void FaultInjector::set_external(External fn) {
  std::lock_guard lock(mu_);
  external_ = fn ? std::make_shared<const External>(std::move(fn)) : nullptr;
}

std::optional<int> FaultInjector::on_call(std::string_view function, std::string_view subject) {
  std::unique_lock lock(mu_);
  auto it = calls_.find(function);
  if (it == calls_.end()) it = calls_.emplace(std::string(function), 0).first;
  ++it->second;
  std::optional<int> result;
  for (Rule& r : rules_) {
    if (r.rule.call != function) continue;
    if (!r.rule.match.empty() && r.rule.match != subject) continue;
    const std::uint64_t n = ++r.seen;  // every matching call counts, also after a hit
    // A window of count hits starts at nth: nth 2 and count 3 hit at n = 2, 3 and 4. The n >= nth
    // test must come first, since the unsigned subtraction would wrap for smaller n.
    const bool hit = n >= r.rule.nth && (r.rule.count == 0 || n - r.rule.nth < r.rule.count);
    if (hit && !result) result = r.rule.error;
  }
  if (result || !external_) return result;
  // Holding a reference keeps the function alive if set_external replaces it after the unlock.
  std::shared_ptr<const External> external = external_;
  lock.unlock();
  return (*external)(function, subject);
}

std::uint64_t FaultInjector::calls(std::string_view function) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(function);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace simhost::gpu
