// The GPU runtime host code gets: the test override while one is set, else the implementation
// the program's platform supplies (linked_runtime).
#include "zolvaserver/gpu/runtime.h"

#include <atomic>

namespace zolva::gpu {
namespace {
std::atomic<Runtime*> g_override{nullptr};
}  // namespace

Runtime& runtime() {
  if (Runtime* r = g_override.load(std::memory_order_acquire)) return *r;
  return linked_runtime();
}

void set_runtime_override(Runtime* r) {
  g_override.store(r, std::memory_order_release);
}

}  // namespace zolva::gpu
