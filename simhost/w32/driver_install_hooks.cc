/*
 * Keeps a process-wide, mutex-guarded list of callbacks and calls them in order.
 */
#include "simhost/w32/driver_install_hooks.h"

#include <mutex>
#include <vector>

namespace w32::detail {
namespace {
std::mutex hooks_mutex;
std::vector<DriverInstallHook>& hooks() {
  static auto* v = new std::vector<DriverInstallHook>;
  return *v;
}
}  // namespace

void register_driver_install_hook(DriverInstallHook hook) {
  std::lock_guard<std::mutex> g(hooks_mutex);
  hooks().push_back(std::move(hook));
}

void run_driver_install_hooks(const simhost::Machine& m, uint32_t controller, bool product) {
  std::vector<DriverInstallHook> copy;
  {
    std::lock_guard<std::mutex> g(hooks_mutex);
    // The hooks run from a copy with the lock released, so a hook may register another without
    // deadlock; the new one joins the next run.
    copy = hooks();
  }
  for (const auto& h : copy) {
    try {
      h(m, controller, product);
    } catch (...) {
    }
  }
}

}  // namespace w32::detail
