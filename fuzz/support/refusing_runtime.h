// A GPU runtime that refuses every call (invalid value / not supported), for fuzz targets
// that answer the few calls of one decoder themselves and derive from it.
#pragma once

#include "zolvaserver/gpu/runtime.h"

namespace zolva::gpu {

// Answers the whole GPU runtime interface with fixed errors, so a fuzz target needs to write only
// the calls its decoder depends on. The overrides ignore their arguments, write nothing through
// output pointers and keep no state, so the order of calls makes no difference. The error follows
// the API family: cuda calls give cudaErrorInvalidValue, cu calls CUDA_ERROR_INVALID_VALUE and
// nvml calls NVML_ERROR_NOT_SUPPORTED. Calls arrive through virtual dispatch, so a derived class
// such as RingRuntime replaces single answers and inherits the refusal for the rest. No method
// forwards to another, so replacing one leaves its relatives refusing.
class RefusingRuntime : public Runtime {
 public:
  // The count is left unwritten: a caller that ignores the result reads whatever it had put there,
  // not zero devices.
  cudaError_t cudaGetDeviceCount(int*) override { return cudaErrorInvalidValue; }
  cudaError_t cudaSetDevice(int) override { return cudaErrorInvalidValue; }
  cudaError_t cudaGetDevice(int*) override { return cudaErrorInvalidValue; }
  cudaError_t cudaSetDeviceFlags(unsigned) override { return cudaErrorInvalidValue; }
  cudaError_t cudaGetDeviceFlags(unsigned*) override { return cudaErrorInvalidValue; }
  cudaError_t cudaGetDeviceProperties(cudaDeviceProp*, int) override {
    return cudaErrorInvalidValue;
  }
  cudaError_t cudaDeviceGetAttribute(int*, cudaDeviceAttr, int) override {
    return cudaErrorInvalidValue;
  }
  cudaError_t cudaDeviceGetLimit(size_t*, cudaLimit) override { return cudaErrorInvalidValue; }
  cudaError_t cudaDeviceSetLimit(cudaLimit, size_t) override { return cudaErrorInvalidValue; }
  cudaError_t cudaDriverGetVersion(int*) override { return cudaErrorInvalidValue; }
  cudaError_t cudaRuntimeGetVersion(int*) override { return cudaErrorInvalidValue; }
  cudaError_t cudaDeviceSynchronize() override { return cudaErrorInvalidValue; }
  cudaError_t cudaDeviceReset() override { return cudaErrorInvalidValue; }
  // Not linked to earlier calls: it reports an error even right after a derived class has returned
  // cudaSuccess, and reading it clears nothing. A target whose decoder checks the last error has
  // to override this too.
  cudaError_t cudaGetLastError() override { return cudaErrorInvalidValue; }
  cudaError_t cudaPeekAtLastError() override { return cudaErrorInvalidValue; }
  cudaError_t cudaHostRegister(void*, size_t, unsigned) override { return cudaErrorInvalidValue; }
  cudaError_t cudaHostUnregister(void*) override { return cudaErrorInvalidValue; }
  cudaError_t cudaHostGetDevicePointer(void**, void*, unsigned) override {
    return cudaErrorInvalidValue;
  }
  cudaError_t cudaHostGetFlags(unsigned*, void*) override { return cudaErrorInvalidValue; }
  // The pointer stays as the caller set it, so there is no allocation to give back.
  cudaError_t cudaMalloc(void**, size_t) override { return cudaErrorInvalidValue; }
  // Refuses a null pointer as well, which the real runtime accepts as a no-op.
  cudaError_t cudaFree(void*) override { return cudaErrorInvalidValue; }
  cudaError_t cudaMemset(void*, int, size_t) override { return cudaErrorInvalidValue; }
  cudaError_t cudaMemsetAsync(void*, int, size_t, cudaStream_t) override {
    return cudaErrorInvalidValue;
  }
  cudaError_t cudaMemcpy(void*, const void*, size_t, cudaMemcpyKind) override {
    return cudaErrorInvalidValue;
  }
  // Nothing is copied or queued. RingRuntime replaces this to serve its ring: a source of
  // kRingAddress + 16 with a count of 32 copies ring bytes 16 to 47.
  cudaError_t cudaMemcpyAsync(void*, const void*, size_t, cudaMemcpyKind, cudaStream_t) override {
    return cudaErrorInvalidValue;
  }
  cudaError_t cudaGetSymbolAddress(void**, const char*) override { return cudaErrorInvalidValue; }
  cudaError_t cudaGetSymbolSize(size_t*, const char*) override { return cudaErrorInvalidValue; }
  cudaError_t cudaMemcpyToSymbol(const char*, const void*, size_t, size_t,
                                 cudaMemcpyKind) override {
    return cudaErrorInvalidValue;
  }
  cudaError_t cudaMemcpyFromSymbol(void*, const char*, size_t, size_t, cudaMemcpyKind) override {
    return cudaErrorInvalidValue;
  }
  cudaError_t cudaMemcpyToSymbolAsync(const char*, const void*, size_t, size_t, cudaMemcpyKind,
                                      cudaStream_t) override {
    return cudaErrorInvalidValue;
  }
  // RingRuntime answers this for one case only, 8 bytes at offset 0 of printfBufferPtr; its other
  // symbol reads fail with the same error as here.
  cudaError_t cudaMemcpyFromSymbolAsync(void*, const char*, size_t, size_t, cudaMemcpyKind,
                                        cudaStream_t) override {
    return cudaErrorInvalidValue;
  }
  // Stream creation, synchronising and destruction belong together: a target that hands out a
  // stream should override all three, as RingRuntime does, or later calls on that stream still
  // fail.
  cudaError_t cudaStreamCreate(cudaStream_t*) override { return cudaErrorInvalidValue; }
  // Does not fall back on cudaStreamCreate, so overriding that one leaves this refusing.
  cudaError_t cudaStreamCreateWithFlags(cudaStream_t*, unsigned) override {
    return cudaErrorInvalidValue;
  }
  cudaError_t cudaStreamDestroy(cudaStream_t) override { return cudaErrorInvalidValue; }
  cudaError_t cudaStreamSynchronize(cudaStream_t) override { return cudaErrorInvalidValue; }
  // The answer is an error and not cudaErrorNotReady, so a loop that polls only while work is
  // pending ends at once.
  cudaError_t cudaStreamQuery(cudaStream_t) override { return cudaErrorInvalidValue; }
  cudaError_t cudaFuncSetAttribute(const char*, cudaFuncAttribute, int) override {
    return cudaErrorInvalidValue;
  }
  cudaError_t cudaFuncGetAttributes(cudaFuncAttributes*, const char*) override {
    return cudaErrorInvalidValue;
  }
  // No kernel runs and the argument array is never read.
  cudaError_t cudaLaunchKernel(const char*, dim3, dim3, void**, size_t, cudaStream_t) override {
    return cudaErrorInvalidValue;
  }
  // The driver API has its own result type, CUresult, hence a different constant from the cuda
  // calls above.
  CUresult cuInit(unsigned) override { return CUDA_ERROR_INVALID_VALUE; }
  CUresult cuDriverGetVersion(int*) override { return CUDA_ERROR_INVALID_VALUE; }
  CUresult cuDeviceGetCount(int*) override { return CUDA_ERROR_INVALID_VALUE; }
  CUresult cuDeviceGet(CUdevice*, int) override { return CUDA_ERROR_INVALID_VALUE; }
  CUresult cuDevicePrimaryCtxRetain(CUcontext*, CUdevice) override {
    return CUDA_ERROR_INVALID_VALUE;
  }
  CUresult cuDevicePrimaryCtxRelease(CUdevice) override { return CUDA_ERROR_INVALID_VALUE; }
  CUresult cuMemAlloc(CUdeviceptr*, size_t) override { return CUDA_ERROR_INVALID_VALUE; }
  CUresult cuMemFree(CUdeviceptr) override { return CUDA_ERROR_INVALID_VALUE; }
  CUresult cuPointerGetAttribute(void*, CUpointer_attribute, CUdeviceptr) override {
    return CUDA_ERROR_INVALID_VALUE;
  }
  CUresult cuPointerSetAttribute(const void*, CUpointer_attribute, CUdeviceptr) override {
    return CUDA_ERROR_INVALID_VALUE;
  }
  nvmlReturn_t nvmlInit_v2() override { return NVML_ERROR_NOT_SUPPORTED; }
  nvmlReturn_t nvmlShutdown() override { return NVML_ERROR_NOT_SUPPORTED; }
  nvmlReturn_t nvmlDeviceGetCount_v2(unsigned*) override { return NVML_ERROR_NOT_SUPPORTED; }
  nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned, nvmlDevice_t*) override {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  nvmlReturn_t nvmlDeviceGetHandleByUUID(const char*, nvmlDevice_t*) override {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  // The text buffer gets no terminator either, so it is not a valid string after this unless the
  // caller initialised it.
  nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t, char*, unsigned) override {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t, char*, unsigned) override {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  nvmlReturn_t nvmlDeviceGetComputeMode(nvmlDevice_t, nvmlComputeMode_t*) override {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t, nvmlComputeMode_t) override {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  nvmlReturn_t nvmlDeviceGetDriverModel(nvmlDevice_t, nvmlDriverModel_t*,
                                        nvmlDriverModel_t*) override {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t, nvmlDriverModel_t, unsigned) override {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t, nvmlClockType_t, unsigned*) override {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t, unsigned, unsigned) override {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  // Refused like the locking call above, so undoing a clock lock reports failure too.
  nvmlReturn_t nvmlDeviceResetGpuLockedClocks(nvmlDevice_t) override {
    return NVML_ERROR_NOT_SUPPORTED;
  }
};

}  // namespace zolva::gpu
