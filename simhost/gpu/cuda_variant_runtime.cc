// The GPU runtime of the CUDA build variant (zolva_server_cuda): the CUDA toolkit's runtime
// library for every CUDA call, and this machine's emulated GPU for NVML, which has no header
// here. An object of the CUDA variant's platform (zolva_platform_simulated_cuda), in place of
// the emulator's linked_runtime.cc.
#include "simhost/gpu/machine_gpu.h"
#include "zolvaserver/gpu/cuda/cuda_runtime.h"

zolva::gpu::Runtime& zolva::gpu::linked_runtime() {
  // Lives for the whole process, as the emulator does.
  static Runtime* runtime = make_cuda_runtime(simhost::gpu::machine_emulator()).release();
  return *runtime;
}
