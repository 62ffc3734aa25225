// Selection of the GPU runtime: the one place that decides which implementation host code gets.
#include "zolvaserver/gpu/runtime.h"

#include <atomic>

#include "simhost/gpu/machine_gpu.h"

namespace zolva::gpu {
namespace {
std::atomic<Runtime*> g_override{nullptr};
}  // namespace

Runtime& runtime() {
  if (Runtime* r = g_override.load(std::memory_order_acquire)) return *r;
  // Linux: the emulated GPU of the simulated machine. A CUDA backend would be chosen here.
  return simhost::gpu::machine_emulator();
}

void set_runtime_override(Runtime* r) {
  g_override.store(r, std::memory_order_release);
}

}  // namespace zolva::gpu
