// Test helper of the GPU engine: an emulated GPU put in place of the process's runtime, NVML
// initialised, as the service start-up leaves it.
#pragma once

#include <memory>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/gpu_queue_module.h"
#include "zolvaserver/gpu/runtime.h"

namespace zolva::testing {

inline simhost::gpu::GpuConfig small_gpu_config() {
  simhost::gpu::GpuConfig c;
  c.devices[0].memory_bytes = 1ull << 30;
  return c;
}

class EmulatedGpu {
 public:
  explicit EmulatedGpu(simhost::gpu::GpuConfig c = small_gpu_config())
      : emu(std::move(c), simhost::gpu::make_gpu_queue_module()) {
    gpu::set_runtime_override(&emu);
    emu.nvmlInit_v2();
  }
  ~EmulatedGpu() { gpu::set_runtime_override(nullptr); }
  simhost::gpu::Emulator emu;
};

}  // namespace zolva::testing
