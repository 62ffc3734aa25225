#pragma once

#include <cstdint>
#include <span>

namespace zolva {

// A list of zvapiv2.ResourceType numbers, read only during the call it is passed to.
using ResourceTypes = std::span<const int32_t>;

// What the change notifier calls on each registered listener. Listeners are destroyed
// through their own class, never through this interface.
class ResourceUpdateListener {
 public:
  // Receives one report. Runs under the notifier's mutex: keep it short and take no lock
  // that a reporter may hold (the service-wide or GPU-thread mutex).
  virtual void OnUpdate(ResourceTypes types) = 0;

 protected:
  ~ResourceUpdateListener() = default;
};

}  // namespace zolva
