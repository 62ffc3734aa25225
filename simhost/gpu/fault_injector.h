// Counts the runtime calls and decides which of them fail by rule (FaultRule, config.h).
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simhost/gpu/config.h"

namespace simhost::gpu {

class FaultInjector {
 public:
  explicit FaultInjector(std::vector<FaultRule> rules = {});

  void add(FaultRule rule);
  void clear();  // the rules; the external source stays

  // A second source asked when no rule fires (the simulated machine's shared fault registry).
  // Called without the injector's lock.
  using External =
      std::function<std::optional<int>(std::string_view function, std::string_view subject)>;
  void set_external(External fn);

  // Counts one call of `function` naming `subject` (kernel, symbol, UUID or empty); returns the
  // error number to answer instead of doing it, if a rule says so. The first rule that fires wins.
  std::optional<int> on_call(std::string_view function, std::string_view subject);

  std::uint64_t calls(std::string_view function) const;

 private:
  struct Rule {
    FaultRule rule;
    std::uint64_t seen = 0;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::shared_ptr<const External> external_;  // shared, not copied, for each call
  std::map<std::string, std::uint64_t, std::less<>> calls_;
};

}  // namespace simhost::gpu
