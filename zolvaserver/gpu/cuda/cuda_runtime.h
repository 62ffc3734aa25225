// The GPU runtime over the CUDA toolkit's runtime library (libcudart_static): the build variant
// where the toolkit is present links it instead of the emulated GPU.
//
// - CUDA runtime calls go to the library as they are; its answers are passed back unchanged
//   (on a machine without a GPU driver every one of them is 35, cudaErrorInsufficientDriver).
// - CUDA driver API calls go to the driver's entry points, which the runtime looks up
//   (cudaGetDriverEntryPointByVersion): the program never links the driver library, so it
//   starts on a machine without one. Without them every call answers
//   CUDA_ERROR_NOT_INITIALIZED.
// - NVML calls go to `nvml` (the toolkit has no NVML header here: the emulated side answers).
// - The persistent kernels and device symbols are the module's own (their device code is not
//   this system's): with no module loaded, launches and attribute calls answer
//   cudaErrorInvalidDeviceFunction and symbol calls cudaErrorInvalidSymbol.
// Each failing call is logged once per call name and error, with the library's name and text
// of the error, so the cause of a refused GPU is in the log.
#pragma once

#include <memory>

#include "zolvaserver/gpu/runtime.h"

namespace zolva::gpu {

// `nvml` must outlive the result.
std::unique_ptr<Runtime> make_cuda_runtime(Runtime& nvml);

}  // namespace zolva::gpu
