// The GPU runtime of the Windows service: the vendor's libraries loaded at run time, so that the
// service starts on a machine without them (a machine without the GPU driver has no NVML and
// no CUDA driver; the CUDA runtime library ships beside the program).
//
// - CUDA runtime calls go to the CUDA runtime library (dll_table.h) as they are, and its answers
//   come back unchanged. Without the library every call answers 35,
//   cudaErrorInsufficientDriver, what the runtime itself answers without a driver.
// - CUDA driver API calls go to the driver's entry points, which the runtime looks up. Without
//   them every call answers CUDA_ERROR_NOT_INITIALIZED.
// - NVML calls go to the management library. Without it every call answers
//   NVML_ERROR_LIBRARY_NOT_FOUND.
// - The device properties are read attribute by attribute, with the name, UUID and memory size
//   from the driver (the runtime's properties record is not part of this interface).
// - The persistent kernels and device symbols are the module's own (their device code is not
//   this system's): with no module loaded, launches and attribute calls answer
//   cudaErrorInvalidDeviceFunction and symbol calls cudaErrorInvalidSymbol.
// A library that cannot be loaded is logged once, with its file name and the Windows error; each
// failing call once per call name and error, as the CUDA backend does.
#pragma once

#include <memory>

#include "zolvaserver/gpu/runtime.h"

namespace zolva::gpu {

// The library files: the CUDA runtime's and NVML's.
inline constexpr const char* kCudaRuntimeLibrary = "cudart64_13.dll";
inline constexpr const char* kNvmlLibrary = "nvml.dll";

// `cuda_runtime_file` and `nvml_file` name the libraries (a test names others).
std::unique_ptr<Runtime> make_dll_runtime(const char* cuda_runtime_file = kCudaRuntimeLibrary,
                                          const char* nvml_file = kNvmlLibrary);

}  // namespace zolva::gpu
