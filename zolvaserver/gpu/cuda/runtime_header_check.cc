// runtime.h against the CUDA toolkit's own headers: every error number, enumerator, flag and
// attribute number that runtime.h restates must have the toolkit's value. Compiled (into the
// CUDA backend) only where the toolkit is; a mismatch fails the build.
//
// Some of the toolkit's names are macros (the flags), so each value of runtime.h is taken under
// a name of its own before the toolkit's headers come in, then compared after.
#include <type_traits>

#include "zolvaserver/gpu/dll/dll_table.h"
#include "zolvaserver/gpu/runtime.h"

// clang-format off
#define ZOLVA_CUDA_NAMES(X) \
  X(cudaSuccess) \
  X(cudaErrorInvalidValue) \
  X(cudaErrorMemoryAllocation) \
  X(cudaErrorInitializationError) \
  X(cudaErrorCudartUnloading) \
  X(cudaErrorInvalidConfiguration) \
  X(cudaErrorInvalidPitchValue) \
  X(cudaErrorInvalidSymbol) \
  X(cudaErrorInvalidHostPointer) \
  X(cudaErrorInvalidDevicePointer) \
  X(cudaErrorInvalidMemcpyDirection) \
  X(cudaErrorInsufficientDriver) \
  X(cudaErrorCallRequiresNewerDriver) \
  X(cudaErrorDevicesUnavailable) \
  X(cudaErrorIncompatibleDriverContext) \
  X(cudaErrorMissingConfiguration) \
  X(cudaErrorInvalidDeviceFunction) \
  X(cudaErrorNoDevice) \
  X(cudaErrorInvalidDevice) \
  X(cudaErrorInvalidKernelImage) \
  X(cudaErrorDeviceUninitialized) \
  X(cudaErrorNoKernelImageForDevice) \
  X(cudaErrorUnsupportedLimit) \
  X(cudaErrorInvalidResourceHandle) \
  X(cudaErrorIllegalState) \
  X(cudaErrorSymbolNotFound) \
  X(cudaErrorNotReady) \
  X(cudaErrorIllegalAddress) \
  X(cudaErrorLaunchOutOfResources) \
  X(cudaErrorLaunchTimeout) \
  X(cudaErrorSetOnActiveProcess) \
  X(cudaErrorContextIsDestroyed) \
  X(cudaErrorAssert) \
  X(cudaErrorHostMemoryAlreadyRegistered) \
  X(cudaErrorHostMemoryNotRegistered) \
  X(cudaErrorIllegalInstruction) \
  X(cudaErrorMisalignedAddress) \
  X(cudaErrorLaunchFailure) \
  X(cudaErrorCooperativeLaunchTooLarge) \
  X(cudaErrorNotPermitted) \
  X(cudaErrorNotSupported) \
  X(cudaErrorUnknown) \
  X(cudaMemcpyHostToHost) \
  X(cudaMemcpyHostToDevice) \
  X(cudaMemcpyDeviceToHost) \
  X(cudaMemcpyDeviceToDevice) \
  X(cudaMemcpyDefault) \
  X(cudaDeviceScheduleAuto) \
  X(cudaDeviceScheduleSpin) \
  X(cudaDeviceScheduleYield) \
  X(cudaDeviceScheduleBlockingSync) \
  X(cudaDeviceMapHost) \
  X(cudaDeviceLmemResizeToMax) \
  X(cudaHostRegisterDefault) \
  X(cudaHostRegisterPortable) \
  X(cudaHostRegisterMapped) \
  X(cudaHostRegisterIoMemory) \
  X(cudaHostRegisterReadOnly) \
  X(cudaStreamDefault) \
  X(cudaStreamNonBlocking) \
  X(cudaLimitStackSize) \
  X(cudaLimitPrintfFifoSize) \
  X(cudaLimitMallocHeapSize) \
  X(cudaComputeModeDefault) \
  X(cudaComputeModeExclusive) \
  X(cudaComputeModeProhibited) \
  X(cudaComputeModeExclusiveProcess) \
  X(cudaDevAttrMaxThreadsPerBlock) \
  X(cudaDevAttrMaxBlockDimX) \
  X(cudaDevAttrMaxBlockDimY) \
  X(cudaDevAttrMaxBlockDimZ) \
  X(cudaDevAttrMaxGridDimX) \
  X(cudaDevAttrMaxGridDimY) \
  X(cudaDevAttrMaxGridDimZ) \
  X(cudaDevAttrMaxRegistersPerBlock) \
  X(cudaDevAttrIntegrated) \
  X(cudaDevAttrMaxThreadsPerMultiProcessor) \
  X(cudaDevAttrAsyncEngineCount) \
  X(cudaDevAttrMaxSharedMemoryPerMultiprocessor) \
  X(cudaDevAttrMaxSharedMemoryPerBlock) \
  X(cudaDevAttrWarpSize) \
  X(cudaDevAttrClockRate) \
  X(cudaDevAttrMultiProcessorCount) \
  X(cudaDevAttrCanMapHostMemory) \
  X(cudaDevAttrComputeMode) \
  X(cudaDevAttrPciBusId) \
  X(cudaDevAttrPciDeviceId) \
  X(cudaDevAttrTccDriver) \
  X(cudaDevAttrUnifiedAddressing) \
  X(cudaDevAttrPciDomainId) \
  X(cudaDevAttrComputeCapabilityMajor) \
  X(cudaDevAttrComputeCapabilityMinor) \
  X(cudaDevAttrMaxSharedMemoryPerBlockOptin) \
  X(cudaFuncAttributeMaxDynamicSharedMemorySize) \
  X(cudaFuncAttributePreferredSharedMemoryCarveout) \
  X(cudaSharedmemCarveoutDefault) \
  X(CUDA_SUCCESS) \
  X(CUDA_ERROR_INVALID_VALUE) \
  X(CUDA_ERROR_OUT_OF_MEMORY) \
  X(CUDA_ERROR_NOT_INITIALIZED) \
  X(CUDA_ERROR_DEINITIALIZED) \
  X(CUDA_ERROR_NO_DEVICE) \
  X(CUDA_ERROR_INVALID_DEVICE) \
  X(CUDA_ERROR_INVALID_CONTEXT) \
  X(CUDA_ERROR_INVALID_HANDLE) \
  X(CUDA_ERROR_NOT_FOUND) \
  X(CUDA_ERROR_ILLEGAL_ADDRESS) \
  X(CUDA_ERROR_LAUNCH_TIMEOUT) \
  X(CUDA_ERROR_ASSERT) \
  X(CUDA_ERROR_MISALIGNED_ADDRESS) \
  X(CUDA_ERROR_LAUNCH_FAILED) \
  X(CUDA_ERROR_NOT_PERMITTED) \
  X(CUDA_ERROR_NOT_SUPPORTED) \
  X(CUDA_ERROR_UNKNOWN) \
  X(CU_POINTER_ATTRIBUTE_CONTEXT) \
  X(CU_POINTER_ATTRIBUTE_MEMORY_TYPE) \
  X(CU_POINTER_ATTRIBUTE_DEVICE_POINTER) \
  X(CU_POINTER_ATTRIBUTE_HOST_POINTER) \
  X(CU_POINTER_ATTRIBUTE_P2P_TOKENS) \
  X(CU_POINTER_ATTRIBUTE_SYNC_MEMOPS) \
  X(CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL) \
  X(CU_MEMORYTYPE_HOST) \
  X(CU_MEMORYTYPE_DEVICE) \
  /* end */
// clang-format on

namespace zolva_cuda_check {
#define ZOLVA_KEEP(name) constexpr long long ours_##name = static_cast<long long>(zolva::gpu::name);
ZOLVA_CUDA_NAMES(ZOLVA_KEEP)
#undef ZOLVA_KEEP
}  // namespace zolva_cuda_check

#include <cuda.h>
#include <cuda_runtime_api.h>

namespace zolva_cuda_check {
#define ZOLVA_SAME(name)                                     \
  static_assert(ours_##name == static_cast<long long>(name), \
                "runtime.h differs from the CUDA toolkit's headers: " #name);
ZOLVA_CUDA_NAMES(ZOLVA_SAME)
#undef ZOLVA_SAME

// The one sticky-error rule of runtime.h names the toolkit's range of unrecoverable launch
// errors: its ends must stay what they are.
static_assert(cudaErrorHardwareStackError == 714 && cudaErrorLaunchFailure == 719);
// Handle and pointer widths the interface passes through unchanged.
static_assert(sizeof(CUdeviceptr) == sizeof(zolva::gpu::CUdeviceptr));
static_assert(sizeof(CUdevice) == sizeof(zolva::gpu::CUdevice));
static_assert(sizeof(CUDA_POINTER_ATTRIBUTE_P2P_TOKENS) ==
              sizeof(zolva::gpu::CUDA_POINTER_ATTRIBUTE_P2P_TOKENS));
static_assert(sizeof(cudaUUID_t) == sizeof(zolva::gpu::cudaUUID_t));
static_assert(sizeof(CUuuid) == zolva::gpu::dll::kUuidBytes);
static_assert(static_cast<long long>(cudaEnableDefault) == zolva::gpu::dll::kEntryPointDefault);
static_assert(static_cast<int>(cudaDriverEntryPointSuccess) == zolva::gpu::dll::kEntryPointFound);

// The Windows backend's entry points (dll_table.h) against the toolkit's declarations: the same
// number of parameters, each of the same kind in the calling convention (an integer or an
// enumeration as an integer of its width, a pointer to one as a pointer to that, any other pointer
// or handle as a pointer), the same result.
template <class T>
struct Abi {
  using type = T;
};
template <class T>
requires std::is_integral_v<T>
struct Abi<T> {
  using type = std::make_signed_t<T>;
};
template <class T>
requires std::is_enum_v<T>
struct Abi<T> {
  using type = std::make_signed_t<std::underlying_type_t<T>>;
};
template <class T>
struct Abi<T*> {
  using type = const void*;
};
template <class T>
requires std::is_integral_v<std::remove_cv_t<T>> || std::is_enum_v<std::remove_cv_t<T>>
struct Abi<T*> {
  using type = const typename Abi<std::remove_cv_t<T>>::type*;
};
template <class F>
struct AbiFn;
template <class R, class... A>
struct AbiFn<R (*)(A...)> {
  using type = typename Abi<R>::type (*)(typename Abi<A>::type...);
};
template <class R, class... A>
struct AbiFn<R (*)(A...) noexcept> : AbiFn<R (*)(A...)> {};
template <class F>
using abi_t = typename AbiFn<F>::type;

#define ZOLVA_SAME_ENTRY(name, ret, params)                                     \
  static_assert(std::is_same_v<abi_t<ret(*) params>, abi_t<decltype(&::name)>>, \
                "dll_table.h differs from the CUDA toolkit's headers: " #name);
ZOLVA_CUDART_CALLS(ZOLVA_SAME_ENTRY)
#undef ZOLVA_SAME_ENTRY
#define ZOLVA_SAME_DRIVER_ENTRY(name, declared, ret, params)                        \
  static_assert(std::is_same_v<abi_t<ret(*) params>, abi_t<decltype(&::declared)>>, \
                "dll_table.h differs from the CUDA toolkit's headers: " #name);
ZOLVA_CUDA_DRIVER_CALLS(ZOLVA_SAME_DRIVER_ENTRY)
#undef ZOLVA_SAME_DRIVER_ENTRY
}  // namespace zolva_cuda_check
