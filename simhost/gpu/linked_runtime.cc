// The simulated platform's GPU runtime: the product asks for it through zolva::gpu::runtime().
// An object of the platform (simhost_gpu_runtime); the CUDA build variant's platform links
// cuda_variant_runtime.cc in its place.
#include "simhost/gpu/machine_gpu.h"
#include "zolvaserver/gpu/runtime.h"

zolva::gpu::Runtime& zolva::gpu::linked_runtime() {
  return simhost::gpu::machine_emulator();
}
