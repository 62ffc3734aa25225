// Internal to the emulator (emulator*.cc): the state of one emulated device.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "simhost/gpu/emulator.h"

namespace simhost::gpu {

struct Emulator::Device {
  struct FuncState {
    int max_dynamic_shared = -1;  // -1: not set (48 KiB less the static shared memory)
    int carveout = zg::cudaSharedmemCarveoutDefault;
  };

  Device(int i, const DeviceConfig& c);

  const int index;
  const DeviceConfig cfg;
  zg::cudaDeviceProp props;  // computeMode and tccDriver follow the NVML state

  // Guarded by Emulator::mu_.
  unsigned flags = 0;
  std::size_t stack_limit;
  std::size_t printf_fifo = 1 << 20;
  std::size_t malloc_heap = 8 << 20;
  bool context = false;  // the runtime's primary context exists (symbols allocated)
  int primary_refs = 0;  // cuDevicePrimaryCtxRetain count
  std::map<std::string, FuncState, std::less<>> funcs;
  DevicePersistentState persistent;
  unsigned sm_clock_mhz;
  Emulator::LockedClocks locks;
  std::multiset<std::string> running;  // names of the persistent grids launched and not ended
  // Written when the context is made and cleared by a reset, both while no grid runs; kernels
  // read it without the lock.
  SymbolTable symbols;

  std::atomic<int> sticky{0};
  StopSignal stop;
  char ctx_token = 0;   // its address is the CUcontext handle
  char nvml_token = 0;  // its address is the nvmlDevice_t handle
};

}  // namespace simhost::gpu
