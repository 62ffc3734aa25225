// Names and texts of the GPU runtime's error numbers (CUDA runtime, CUDA driver API, NVML), as
// the vendor libraries give them, so that log lines read the same on every backend.
// Header-only: the host code and the emulated GPU both use it.
#pragma once

#include <cstddef>

namespace zolva::gpu {

namespace detail {
// One row of an error table: the number a library returns, the identifier it is known by, and the
// text for people. Both strings are literals, so pointers handed out by the lookups stay valid for
// the life of the process and must not be freed.
struct ErrorText {
  int code;
  const char* name;
  const char* text;
};

// Rows for the CUDA runtime. Numbers have gaps, so a code cannot serve as an index: 35 sits in the
// twelfth row, and the lookup compares codes instead. Each code should appear once, because the
// first match wins and a later duplicate would never be found.
inline constexpr ErrorText kCudaErrors[] = {
    {0, "cudaSuccess", "no error"},
    {1, "cudaErrorInvalidValue", "invalid argument"},
    {2, "cudaErrorMemoryAllocation", "out of memory"},
    {3, "cudaErrorInitializationError", "initialization error"},
    {4, "cudaErrorCudartUnloading", "driver shutting down"},
    {9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {12, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {13, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {16, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    {17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {21, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {35, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {36, "cudaErrorCallRequiresNewerDriver",
     "API call is not supported in the installed CUDA driver"},
    {46, "cudaErrorDevicesUnavailable", "CUDA-capable device(s) is/are busy or unavailable"},
    {49, "cudaErrorIncompatibleDriverContext", "incompatible driver context"},
    {52, "cudaErrorMissingConfiguration", "__global__ function call is not configured"},
    {98, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {101, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {200, "cudaErrorInvalidKernelImage", "device kernel image is invalid"},
    {201, "cudaErrorDeviceUninitialized", "invalid device context"},
    {209, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {215, "cudaErrorUnsupportedLimit", "limit is not supported on this architecture"},
    {400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {401, "cudaErrorIllegalState", "the operation cannot be performed in the present state"},
    {500, "cudaErrorSymbolNotFound", "named symbol not found"},
    {600, "cudaErrorNotReady", "device not ready"},
    {700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {701, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {702, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {708, "cudaErrorSetOnActiveProcess", "cannot set while device is active in this process"},
    {709, "cudaErrorContextIsDestroyed", "context is destroyed"},
    {710, "cudaErrorAssert", "device-side assert triggered"},
    {712, "cudaErrorHostMemoryAlreadyRegistered",
     "part or all of the requested memory range is already mapped"},
    {713, "cudaErrorHostMemoryNotRegistered",
     "pointer does not correspond to a registered memory region"},
    {715, "cudaErrorIllegalInstruction", "an illegal instruction was encountered"},
    {716, "cudaErrorMisalignedAddress", "misaligned address"},
    {719, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {720, "cudaErrorCooperativeLaunchTooLarge", "too many blocks in cooperative launch"},
    {800, "cudaErrorNotPermitted", "operation not permitted"},
    {801, "cudaErrorNotSupported", "operation not supported"},
    {999, "cudaErrorUnknown", "unknown error"},
};

// Rows for the driver API. Every number here also occurs in kCudaErrors with the same text, but
// the identifier differs: 2 is CUDA_ERROR_OUT_OF_MEMORY here and cudaErrorMemoryAllocation there.
// A text changed in one table has to be changed in the other to keep them alike.
inline constexpr ErrorText kCuErrors[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {4, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {702, "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
    {710, "CUDA_ERROR_ASSERT", "device-side assert triggered"},
    {716, "CUDA_ERROR_MISALIGNED_ADDRESS", "misaligned address"},
    {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {800, "CUDA_ERROR_NOT_PERMITTED", "operation not permitted"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

// NVML numbers its errors independently, so the same integer means something else here: 3 is "Not
// Supported", while both CUDA tables give "initialization error". A code must therefore go to the
// lookup of the library that returned it.
inline constexpr ErrorText kNvmlErrors[] = {
    {0, "NVML_SUCCESS", "Success"},
    {1, "NVML_ERROR_UNINITIALIZED", "Uninitialized"},
    {2, "NVML_ERROR_INVALID_ARGUMENT", "Invalid Argument"},
    {3, "NVML_ERROR_NOT_SUPPORTED", "Not Supported"},
    {4, "NVML_ERROR_NO_PERMISSION", "Insufficient Permissions"},
    {5, "NVML_ERROR_ALREADY_INITIALIZED", "Already Initialized"},
    {6, "NVML_ERROR_NOT_FOUND", "Not Found"},
    {7, "NVML_ERROR_INSUFFICIENT_SIZE", "Insufficient Size"},
    {9, "NVML_ERROR_DRIVER_NOT_LOADED", "Driver Not Loaded"},
    {10, "NVML_ERROR_TIMEOUT", "Timeout"},
    {12, "NVML_ERROR_LIBRARY_NOT_FOUND", "NVML Shared Library Not Found"},
    {15, "NVML_ERROR_GPU_IS_LOST", "GPU is lost"},
    {16, "NVML_ERROR_RESET_REQUIRED", "GPU requires restart"},
    {999, "NVML_ERROR_UNKNOWN", "Unknown Error"},
};

// Linear search shared by all the lookups below. Taking the array by reference lets N be deduced,
// so a table can grow without a separate count to update; a plain pointer would not bind.
template <size_t N>
constexpr const ErrorText* find_error(const ErrorText (&table)[N], int code) {
  for (const ErrorText& e : table) {
    // The address is that of the table's own element, not of a copy, because the loop variable is
    // a reference. It stays valid after the return since the tables have static storage.
    if (e.code == code) return &e;
  }
  // Null means the number is not in the table; each caller picks its own fallback for that.
  return nullptr;
}
}  // namespace detail

inline const char* cuda_error_name(int e) {
  const detail::ErrorText* t = detail::find_error(detail::kCudaErrors, e);
  // Never null, so the result can go straight into a format string. The fallback differs from the
  // row for 999: that gives "cudaErrorUnknown", while 12345 gives "unrecognized error code".
  return t ? t->name : "unrecognized error code";
}

inline const char* cuda_error_string(int e) {
  const detail::ErrorText* t = detail::find_error(detail::kCudaErrors, e);
  // Same fallback as for the name, so an unlisted number yields identical strings from both
  // functions.
  return t ? t->text : "unrecognized error code";
}

inline const char* cu_error_name(int e) {
  const detail::ErrorText* t = detail::find_error(detail::kCuErrors, e);
  // Unlike the runtime lookups, an unlisted number gives null here, so callers must check before
  // printing or building a std::string from it.
  return t ? t->name : nullptr;
}

inline const char* cu_error_string(int e) {
  const detail::ErrorText* t = detail::find_error(detail::kCuErrors, e);
  // Null under the same condition as cu_error_name, so one check on either result covers both for
  // the same code.
  return t ? t->text : nullptr;
}

inline const char* nvml_error_string(int e) {
  const detail::ErrorText* t = detail::find_error(detail::kNvmlErrors, e);
  // The fallback equals the text of row 999, so the result alone does not tell an unlisted number
  // from a genuine NVML_ERROR_UNKNOWN.
  return t ? t->text : "Unknown Error";
}

// Name of an NVML return code ("NVML_ERROR_NOT_FOUND"), for the emulator's own diagnostics.
inline const char* nvml_error_name(int e) {
  const detail::ErrorText* t = detail::find_error(detail::kNvmlErrors, e);
  // As with the text, an unlisted number such as 8 reads the same as 999.
  return t ? t->name : "NVML_ERROR_UNKNOWN";
}

}  // namespace zolva::gpu
