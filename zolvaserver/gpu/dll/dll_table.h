// The entry points of the vendor's libraries that the Windows GPU runtime (dll_runtime.h) looks
// up by name, each with its type in the plain terms of the calling convention: an enumeration
// is its int, a handle or a structure is reached through a pointer, a device address is a
// 64-bit number. cuda/runtime_header_check.cc holds each CUDA entry against the toolkit's own
// declaration where the toolkit is; NVML has no header here, so its entries follow NVML's
// published reference.
//   X(name, return type, parameter types)
#pragma once

#include <cstddef>

// clang-format off
// The CUDA runtime library (cudart64_13.dll).
#define ZOLVA_CUDART_CALLS(X) \
  X(cudaGetDeviceCount, int, (int*)) \
  X(cudaSetDevice, int, (int)) \
  X(cudaGetDevice, int, (int*)) \
  X(cudaSetDeviceFlags, int, (unsigned)) \
  X(cudaGetDeviceFlags, int, (unsigned*)) \
  X(cudaDeviceGetAttribute, int, (int*, int, int)) \
  X(cudaDeviceGetLimit, int, (size_t*, int)) \
  X(cudaDeviceSetLimit, int, (int, size_t)) \
  X(cudaDriverGetVersion, int, (int*)) \
  X(cudaRuntimeGetVersion, int, (int*)) \
  X(cudaDeviceSynchronize, int, ()) \
  X(cudaDeviceReset, int, ()) \
  X(cudaGetLastError, int, ()) \
  X(cudaPeekAtLastError, int, ()) \
  X(cudaHostRegister, int, (void*, size_t, unsigned)) \
  X(cudaHostUnregister, int, (void*)) \
  X(cudaHostGetDevicePointer, int, (void**, void*, unsigned)) \
  X(cudaHostGetFlags, int, (unsigned*, void*)) \
  X(cudaMalloc, int, (void**, size_t)) \
  X(cudaFree, int, (void*)) \
  X(cudaMemset, int, (void*, int, size_t)) \
  X(cudaMemsetAsync, int, (void*, int, size_t, void*)) \
  X(cudaMemcpy, int, (void*, const void*, size_t, int)) \
  X(cudaMemcpyAsync, int, (void*, const void*, size_t, int, void*)) \
  X(cudaStreamCreate, int, (void**)) \
  X(cudaStreamCreateWithFlags, int, (void**, unsigned)) \
  X(cudaStreamDestroy, int, (void*)) \
  X(cudaStreamSynchronize, int, (void*)) \
  X(cudaStreamQuery, int, (void*)) \
  X(cudaGetDriverEntryPointByVersion, int, (const char*, void**, unsigned, unsigned long long, int*)) \
  /* end */

// The CUDA driver's entry points, asked of the runtime by name (cudaGetDriverEntryPointByVersion
// for driver API 12.0): the name asked, and the toolkit's declaration it must match.
#define ZOLVA_CUDA_DRIVER_CALLS(X) \
  X(cuInit, cuInit, int, (unsigned)) \
  X(cuDriverGetVersion, cuDriverGetVersion, int, (int*)) \
  X(cuDeviceGetCount, cuDeviceGetCount, int, (int*)) \
  X(cuDeviceGet, cuDeviceGet, int, (int*, int)) \
  X(cuDeviceGetName, cuDeviceGetName, int, (char*, int, int)) \
  X(cuDeviceGetUuid, cuDeviceGetUuid_v2, int, (void*, int)) \
  X(cuDeviceTotalMem, cuDeviceTotalMem_v2, int, (size_t*, int)) \
  X(cuDevicePrimaryCtxRetain, cuDevicePrimaryCtxRetain, int, (void**, int)) \
  X(cuDevicePrimaryCtxRelease, cuDevicePrimaryCtxRelease_v2, int, (int)) \
  X(cuMemAlloc, cuMemAlloc_v2, int, (unsigned long long*, size_t)) \
  X(cuMemFree, cuMemFree_v2, int, (unsigned long long)) \
  X(cuPointerGetAttribute, cuPointerGetAttribute, int, (void*, int, unsigned long long)) \
  X(cuPointerSetAttribute, cuPointerSetAttribute, int, (const void*, int, unsigned long long)) \
  /* end */

// The management library (nvml.dll).
#define ZOLVA_NVML_CALLS(X) \
  X(nvmlInit_v2, int, ()) \
  X(nvmlShutdown, int, ()) \
  X(nvmlDeviceGetCount_v2, int, (unsigned*)) \
  X(nvmlDeviceGetHandleByIndex_v2, int, (unsigned, void**)) \
  X(nvmlDeviceGetHandleByUUID, int, (const char*, void**)) \
  X(nvmlDeviceGetUUID, int, (void*, char*, unsigned)) \
  X(nvmlDeviceGetName, int, (void*, char*, unsigned)) \
  X(nvmlDeviceGetComputeMode, int, (void*, int*)) \
  X(nvmlDeviceSetComputeMode, int, (void*, int)) \
  X(nvmlDeviceGetDriverModel, int, (void*, int*, int*)) \
  X(nvmlDeviceSetDriverModel, int, (void*, int, unsigned)) \
  X(nvmlDeviceGetClockInfo, int, (void*, int, unsigned*)) \
  X(nvmlDeviceSetGpuLockedClocks, int, (void*, unsigned, unsigned)) \
  X(nvmlDeviceResetGpuLockedClocks, int, (void*)) \
  /* end */
// clang-format on

namespace zolva::gpu::dll {

// The driver API version whose entry points are asked for (CUDA 12.0: the _v2 forms).
inline constexpr unsigned kDriverApiVersion = 12000;
// cudaGetDriverEntryPointByVersion's flags (cudaEnableDefault) and its answer when found
// (cudaDriverEntryPointSuccess).
inline constexpr unsigned long long kEntryPointDefault = 0;
inline constexpr int kEntryPointFound = 0;
// The size of the driver's device UUID (CUuuid).
inline constexpr size_t kUuidBytes = 16;

}  // namespace zolva::gpu::dll
