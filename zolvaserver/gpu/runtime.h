// The GPU runtime the GPU engine calls: the CUDA runtime, the CUDA driver API and NVML calls it
// needs, with their names, structures, constants and error numbers, behind one interface.
// Host code reaches it only through zolva::gpu::runtime(); a CUDA backend implements it over the
// vendor libraries, the Linux build over the emulated GPU of simhost/gpu.
//
// Differences from the vendor headers, all deliberate:
// - kernels and device symbols are named by text (the module's own names), not by host stubs;
// - handles are opaque pointers owned by the implementation;
// - the structures carry only the fields this system reads and are not binary-compatible.
// Every call is thread-safe. "Current device" and "last error" are per host thread, as in CUDA.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zolvaserver/gpu/runtime_errors.h"

namespace zolva::gpu {

// ---------------------------------------------------------------------------------------------
// CUDA runtime types and constants.

// CUDA runtime error numbers (the values cudaGetErrorName/cudaGetErrorString know).
enum cudaError_t : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidHostPointer = 16,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorCallRequiresNewerDriver = 36,
  cudaErrorDevicesUnavailable = 46,
  cudaErrorIncompatibleDriverContext = 49,
  cudaErrorMissingConfiguration = 52,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidKernelImage = 200,
  cudaErrorDeviceUninitialized = 201,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorUnsupportedLimit = 215,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalState = 401,
  cudaErrorSymbolNotFound = 500,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchTimeout = 702,
  cudaErrorSetOnActiveProcess = 708,
  cudaErrorContextIsDestroyed = 709,
  cudaErrorAssert = 710,
  cudaErrorHostMemoryAlreadyRegistered = 712,
  cudaErrorHostMemoryNotRegistered = 713,
  cudaErrorIllegalInstruction = 715,
  cudaErrorMisalignedAddress = 716,
  cudaErrorLaunchFailure = 719,
  cudaErrorCooperativeLaunchTooLarge = 720,
  cudaErrorNotPermitted = 800,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
};

// Errors after which the context is unusable: every later call of the process answers them.
constexpr bool cuda_error_is_sticky(int e) {
  return e == cudaErrorIllegalAddress || e == cudaErrorLaunchTimeout || e == cudaErrorAssert ||
         (e >= 714 && e <= 719);
}

enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,  // direction taken from the addresses (unified addressing)
};

// cudaSetDeviceFlags
constexpr unsigned cudaDeviceScheduleAuto = 0x00;
constexpr unsigned cudaDeviceScheduleSpin = 0x01;
constexpr unsigned cudaDeviceScheduleYield = 0x02;
constexpr unsigned cudaDeviceScheduleBlockingSync = 0x04;
constexpr unsigned cudaDeviceMapHost = 0x08;
constexpr unsigned cudaDeviceLmemResizeToMax = 0x10;

// cudaHostRegister
constexpr unsigned cudaHostRegisterDefault = 0x00;
constexpr unsigned cudaHostRegisterPortable = 0x01;
constexpr unsigned cudaHostRegisterMapped = 0x02;
constexpr unsigned cudaHostRegisterIoMemory = 0x04;
constexpr unsigned cudaHostRegisterReadOnly = 0x08;

// cudaStreamCreateWithFlags
constexpr unsigned cudaStreamDefault = 0x00;
constexpr unsigned cudaStreamNonBlocking = 0x01;

enum cudaLimit : int {
  cudaLimitStackSize = 0,
  cudaLimitPrintfFifoSize = 1,
  cudaLimitMallocHeapSize = 2,
};

enum cudaComputeMode : int {
  cudaComputeModeDefault = 0,
  cudaComputeModeExclusive = 1,
  cudaComputeModeProhibited = 2,
  cudaComputeModeExclusiveProcess = 3,
};

enum cudaDeviceAttr : int {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxBlockDimX = 2,
  cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4,
  cudaDevAttrMaxGridDimX = 5,
  cudaDevAttrMaxGridDimY = 6,
  cudaDevAttrMaxGridDimZ = 7,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMaxRegistersPerBlock = 12,
  cudaDevAttrClockRate = 13,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrIntegrated = 18,
  cudaDevAttrCanMapHostMemory = 19,
  cudaDevAttrComputeMode = 20,
  cudaDevAttrPciBusId = 33,
  cudaDevAttrPciDeviceId = 34,
  cudaDevAttrTccDriver = 35,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39,
  cudaDevAttrAsyncEngineCount = 40,
  cudaDevAttrUnifiedAddressing = 41,
  cudaDevAttrPciDomainId = 50,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
};

enum cudaFuncAttribute : int {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};
constexpr int cudaSharedmemCarveoutDefault = -1;

struct dim3 {
  unsigned x = 1, y = 1, z = 1;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

struct cudaUUID_t {
  unsigned char bytes[16];
};

// The device properties this system reads (field names and units as in CUDA).
struct cudaDeviceProp {
  char name[256];
  cudaUUID_t uuid;
  size_t totalGlobalMem;          // bytes
  size_t sharedMemPerBlock;       // bytes a block gets without opting in (48 KiB)
  size_t sharedMemPerBlockOptin;  // bytes a block may get after opting in
  size_t sharedMemPerMultiprocessor;
  int regsPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;  // kHz
  int major;
  int minor;
  int multiProcessorCount;
  int maxThreadsPerMultiProcessor;
  int computeMode;  // cudaComputeMode
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int tccDriver;  // 1 when the device runs the TCC driver model
  int canMapHostMemory;
  int unifiedAddressing;
  int asyncEngineCount;
  int integrated;
};

struct cudaFuncAttributes {
  size_t sharedSizeBytes;  // static shared memory per block
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
};

using cudaStream_t = struct CUstream_st*;  // nullptr is the (legacy) default stream

// ---------------------------------------------------------------------------------------------
// CUDA driver API types and constants.

enum CUresult : int {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_DEINITIALIZED = 4,
  CUDA_ERROR_NO_DEVICE = 100,
  CUDA_ERROR_INVALID_DEVICE = 101,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_INVALID_HANDLE = 400,
  CUDA_ERROR_NOT_FOUND = 500,
  CUDA_ERROR_ILLEGAL_ADDRESS = 700,
  CUDA_ERROR_LAUNCH_TIMEOUT = 702,
  CUDA_ERROR_ASSERT = 710,
  CUDA_ERROR_MISALIGNED_ADDRESS = 716,
  CUDA_ERROR_LAUNCH_FAILED = 719,
  CUDA_ERROR_NOT_PERMITTED = 800,
  CUDA_ERROR_NOT_SUPPORTED = 801,
  CUDA_ERROR_UNKNOWN = 999,
};

using CUdevice = int;
using CUdeviceptr = std::uint64_t;
using CUcontext = struct CUctx_st*;

enum CUpointer_attribute : int {
  CU_POINTER_ATTRIBUTE_CONTEXT = 1,
  CU_POINTER_ATTRIBUTE_MEMORY_TYPE = 2,
  CU_POINTER_ATTRIBUTE_DEVICE_POINTER = 3,
  CU_POINTER_ATTRIBUTE_HOST_POINTER = 4,
  CU_POINTER_ATTRIBUTE_P2P_TOKENS = 5,
  CU_POINTER_ATTRIBUTE_SYNC_MEMOPS = 6,
  CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL = 9,
};

enum CUmemorytype : unsigned {
  CU_MEMORYTYPE_HOST = 1,
  CU_MEMORYTYPE_DEVICE = 2,
};

// Reply of CU_POINTER_ATTRIBUTE_P2P_TOKENS.
struct CUDA_POINTER_ATTRIBUTE_P2P_TOKENS {
  unsigned long long p2pToken;
  unsigned int vaSpaceToken;
};

// ---------------------------------------------------------------------------------------------
// NVML types and constants.

enum nvmlReturn_t : int {
  NVML_SUCCESS = 0,
  NVML_ERROR_UNINITIALIZED = 1,
  NVML_ERROR_INVALID_ARGUMENT = 2,
  NVML_ERROR_NOT_SUPPORTED = 3,
  NVML_ERROR_NO_PERMISSION = 4,
  NVML_ERROR_ALREADY_INITIALIZED = 5,
  NVML_ERROR_NOT_FOUND = 6,
  NVML_ERROR_INSUFFICIENT_SIZE = 7,
  NVML_ERROR_DRIVER_NOT_LOADED = 9,
  NVML_ERROR_TIMEOUT = 10,
  NVML_ERROR_LIBRARY_NOT_FOUND = 12,  // the library is not on the machine
  NVML_ERROR_GPU_IS_LOST = 15,
  NVML_ERROR_RESET_REQUIRED = 16,
  NVML_ERROR_UNKNOWN = 999,
};

using nvmlDevice_t = struct nvmlDevice_st*;

enum nvmlComputeMode_t : int {
  NVML_COMPUTEMODE_DEFAULT = 0,
  NVML_COMPUTEMODE_EXCLUSIVE_THREAD = 1,  // no longer supported by the driver
  NVML_COMPUTEMODE_PROHIBITED = 2,
  NVML_COMPUTEMODE_EXCLUSIVE_PROCESS = 3,
};

enum nvmlDriverModel_t : int {
  NVML_DRIVER_WDDM = 0,
  NVML_DRIVER_WDM = 1,  // the TCC driver model
};

enum nvmlClockType_t : int {
  NVML_CLOCK_GRAPHICS = 0,
  NVML_CLOCK_SM = 1,
  NVML_CLOCK_MEM = 2,
  NVML_CLOCK_VIDEO = 3,
};

constexpr unsigned nvmlFlagDefault = 0x00;
constexpr unsigned nvmlFlagForce = 0x01;  // nvmlDeviceSetDriverModel: switch even with a display

constexpr unsigned NVML_DEVICE_UUID_V2_BUFFER_SIZE = 96;
constexpr unsigned NVML_DEVICE_NAME_V2_BUFFER_SIZE = 96;

// ---------------------------------------------------------------------------------------------
// The interface.

class Runtime {
 public:
  virtual ~Runtime() = default;

  // ---- CUDA runtime: devices, flags, properties, limits, versions.
  virtual cudaError_t cudaGetDeviceCount(int* count) = 0;
  virtual cudaError_t cudaSetDevice(int device) = 0;
  virtual cudaError_t cudaGetDevice(int* device) = 0;
  virtual cudaError_t cudaSetDeviceFlags(unsigned flags) = 0;
  virtual cudaError_t cudaGetDeviceFlags(unsigned* flags) = 0;
  virtual cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) = 0;
  virtual cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) = 0;
  virtual cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit) = 0;
  virtual cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) = 0;
  virtual cudaError_t cudaDriverGetVersion(int* version) = 0;
  virtual cudaError_t cudaRuntimeGetVersion(int* version) = 0;
  virtual cudaError_t cudaDeviceSynchronize() = 0;
  // Destroys the current device's context: stops running grids, frees its memory, streams and
  // host registrations, and clears a sticky error.
  virtual cudaError_t cudaDeviceReset() = 0;

  // ---- Errors. Last error is per host thread; a sticky error is never cleared.
  virtual cudaError_t cudaGetLastError() = 0;
  virtual cudaError_t cudaPeekAtLastError() = 0;
  const char* cudaGetErrorName(cudaError_t e) { return cuda_error_name(e); }
  const char* cudaGetErrorString(cudaError_t e) { return cuda_error_string(e); }

  // ---- Mapped host memory.
  virtual cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned flags) = 0;
  virtual cudaError_t cudaHostUnregister(void* ptr) = 0;
  virtual cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr,
                                               unsigned flags) = 0;
  virtual cudaError_t cudaHostGetFlags(unsigned* flags, void* host_ptr) = 0;

  // ---- Device memory and copies. Device pointers are device addresses, never host addresses.
  virtual cudaError_t cudaMalloc(void** device_ptr, size_t size) = 0;
  virtual cudaError_t cudaFree(void* device_ptr) = 0;
  virtual cudaError_t cudaMemset(void* device_ptr, int value, size_t count) = 0;
  virtual cudaError_t cudaMemsetAsync(void* device_ptr, int value, size_t count,
                                      cudaStream_t stream) = 0;
  virtual cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) = 0;
  virtual cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                                      cudaStream_t stream) = 0;

  // ---- Device symbols of the loaded module, by name.
  virtual cudaError_t cudaGetSymbolAddress(void** device_ptr, const char* symbol) = 0;
  virtual cudaError_t cudaGetSymbolSize(size_t* size, const char* symbol) = 0;
  virtual cudaError_t cudaMemcpyToSymbol(const char* symbol, const void* src, size_t count,
                                         size_t offset = 0,
                                         cudaMemcpyKind kind = cudaMemcpyHostToDevice) = 0;
  virtual cudaError_t cudaMemcpyFromSymbol(void* dst, const char* symbol, size_t count,
                                           size_t offset = 0,
                                           cudaMemcpyKind kind = cudaMemcpyDeviceToHost) = 0;
  virtual cudaError_t cudaMemcpyToSymbolAsync(const char* symbol, const void* src, size_t count,
                                              size_t offset, cudaMemcpyKind kind,
                                              cudaStream_t stream) = 0;
  virtual cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const char* symbol, size_t count,
                                                size_t offset, cudaMemcpyKind kind,
                                                cudaStream_t stream) = 0;

  // ---- Streams.
  virtual cudaError_t cudaStreamCreate(cudaStream_t* stream) = 0;
  virtual cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) = 0;
  virtual cudaError_t cudaStreamDestroy(cudaStream_t stream) = 0;
  virtual cudaError_t cudaStreamSynchronize(cudaStream_t stream) = 0;
  // cudaSuccess when all work is done, cudaErrorNotReady (not an error) while some runs.
  virtual cudaError_t cudaStreamQuery(cudaStream_t stream) = 0;

  // ---- Kernels of the loaded module, by name.
  virtual cudaError_t cudaFuncSetAttribute(const char* func, cudaFuncAttribute attr, int value) = 0;
  virtual cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const char* func) = 0;
  // args[i] points to the value of parameter i; the values are copied before the call returns.
  virtual cudaError_t cudaLaunchKernel(const char* func, dim3 grid, dim3 block, void** args,
                                       size_t shared_mem, cudaStream_t stream) = 0;

  // ---- CUDA driver API.
  virtual CUresult cuInit(unsigned flags) = 0;
  virtual CUresult cuDriverGetVersion(int* version) = 0;
  virtual CUresult cuDeviceGetCount(int* count) = 0;
  virtual CUresult cuDeviceGet(CUdevice* device, int ordinal) = 0;
  virtual CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice device) = 0;
  virtual CUresult cuDevicePrimaryCtxRelease(CUdevice device) = 0;
  // Device memory of the current device (the same memory cudaMalloc gives).
  virtual CUresult cuMemAlloc(CUdeviceptr* device_ptr, size_t size) = 0;
  virtual CUresult cuMemFree(CUdeviceptr device_ptr) = 0;
  virtual CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attr, CUdeviceptr ptr) = 0;
  virtual CUresult cuPointerSetAttribute(const void* value, CUpointer_attribute attr,
                                         CUdeviceptr ptr) = 0;
  CUresult cuGetErrorName(CUresult e, const char** text) {
    *text = cu_error_name(e);
    return *text ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  }
  CUresult cuGetErrorString(CUresult e, const char** text) {
    *text = cu_error_string(e);
    return *text ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  }

  // ---- NVML. Every call but nvmlInit_v2 and nvmlErrorString needs an initialised library.
  virtual nvmlReturn_t nvmlInit_v2() = 0;
  virtual nvmlReturn_t nvmlShutdown() = 0;
  const char* nvmlErrorString(nvmlReturn_t e) { return nvml_error_string(e); }
  virtual nvmlReturn_t nvmlDeviceGetCount_v2(unsigned* count) = 0;
  virtual nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* device) = 0;
  // uuid in the NVML form "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hexadecimal.
  virtual nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) = 0;
  virtual nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned length) = 0;
  virtual nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned length) = 0;
  virtual nvmlReturn_t nvmlDeviceGetComputeMode(nvmlDevice_t device, nvmlComputeMode_t* mode) = 0;
  virtual nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode) = 0;
  // current: the model running now; pending: the one after the next reboot.
  virtual nvmlReturn_t nvmlDeviceGetDriverModel(nvmlDevice_t device, nvmlDriverModel_t* current,
                                                nvmlDriverModel_t* pending) = 0;
  virtual nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t device, nvmlDriverModel_t model,
                                                unsigned flags) = 0;
  virtual nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                              unsigned* mhz) = 0;
  virtual nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned min_mhz,
                                                    unsigned max_mhz) = 0;
  virtual nvmlReturn_t nvmlDeviceResetGpuLockedClocks(nvmlDevice_t device) = 0;
};

// The process's GPU runtime: the override while one is set, else `linked_runtime()`.
Runtime& runtime();

// The implementation the program's platform supplies (the product libraries never choose it):
// the emulated GPU of the simulated machine on Linux (simhost/gpu), created on first use.
Runtime& linked_runtime();

// Test seam: while set, runtime() answers `r` (not owned); nullptr restores the default.
void set_runtime_override(Runtime* r);

// An address kept as a 64-bit number (host, device or physical: the IPC page and the DMA records
// hold them so) in the pointer form the runtime calls and the log lines take.
inline void* as_pointer(std::uint64_t address) {
  return reinterpret_cast<void*>(address);
}

}  // namespace zolva::gpu
