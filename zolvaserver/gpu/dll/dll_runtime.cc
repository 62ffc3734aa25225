/*
 * Carries out the Runtime interface with the CUDA runtime and NVML libraries, loaded by file name
 * when the object is made. The constructor fills two tables of function pointers, and most methods
 * hand their table entry to a helper that calls it, or gives a fixed error when the entry is null.
 * Driver calls take another path: their address is asked of the CUDA runtime at each call. Calls
 * that name a device symbol or a kernel fail at once, as no device code is loaded here. Failures
 * are logged once for each pair of call and error, through a set shared by the helpers under a
 * mutex.
 */
#include "zolvaserver/gpu/dll/dll_runtime.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "zolvaserver/gpu/dll/dll_table.h"
#include "zolvaserver/platform/library.h"

namespace zolva::gpu {
namespace {

// The entry points, by name: nullptr where the library (or the entry) is missing.
struct CudartTable {
// Each call in the list becomes a pointer member with the call's own name. The constructor walks
// the same list with another ZOLVA_ENTRY, so a call added to the list gets both its member and its
// lookup.
#define ZOLVA_ENTRY(name, ret, params) ret(*name) params = nullptr;
  ZOLVA_CUDART_CALLS(ZOLVA_ENTRY)
#undef ZOLVA_ENTRY
};
// Separate from the runtime's table because the two libraries load independently: one may be
// missing while the calls of the other still work.
struct NvmlTable {
#define ZOLVA_ENTRY(name, ret, params) ret(*name) params = nullptr;
  ZOLVA_NVML_CALLS(ZOLVA_ENTRY)
#undef ZOLVA_ENTRY
};
// The driver's entry point types, by the name asked.
#define ZOLVA_ENTRY(name, declared, ret, params) using name##_fn = ret(*) params;
// Gives types such as cuInit_fn, which the methods below pass to driver() as its explicit template
// argument.
ZOLVA_CUDA_DRIVER_CALLS(ZOLVA_ENTRY)
#undef ZOLVA_ENTRY

template <class Fn>
void look_up(const platform::LoadedLibrary& library, const char* name, Fn& fn) {
  // The cast is unchecked: a signature in the table that differs from the library's still compiles
  // and goes wrong only when called.
  fn = reinterpret_cast<Fn>(library.find(name));
}

// Translates between the interface's types and the plain ones in the tables: enums travel as int,
// streams and device handles as void*. Results that need a conversion go through a local and reach
// the caller only on success.
class DllRuntime final : public Runtime {
 public:
  // Does not fail when a library is missing. It logs the error, the entries stay null, and each
  // later call reports the lack through its return value.
  DllRuntime(const char* cudart_file, const char* nvml_file)
      : cudart_(cudart_file), nvml_(nvml_file) {
    if (!cudart_.loaded())
      spdlog::error("CUDA runtime: {} could not be loaded: Windows error {}", cudart_file,
                    cudart_.error());
// #name is the text looked up and rt_.name the member filled, so the name in the list must be
// exactly the one the library exports.
#define ZOLVA_ENTRY(name, ret, params) look_up(cudart_, #name, rt_.name);
    ZOLVA_CUDART_CALLS(ZOLVA_ENTRY)
#undef ZOLVA_ENTRY
    if (!nvml_.loaded())
      spdlog::error("NVML: {} could not be loaded: Windows error {}", nvml_file, nvml_.error());
#define ZOLVA_ENTRY(name, ret, params) look_up(nvml_, #name, ml_.name);
    ZOLVA_NVML_CALLS(ZOLVA_ENTRY)
#undef ZOLVA_ENTRY
  }

  // The pattern of most methods: the call's name for the log, the table entry, then the arguments.
  // Without the entry nothing is written to the output, so callers must check the result before
  // they use it.
  cudaError_t cudaGetDeviceCount(int* count) override {
    return rt("cudaGetDeviceCount", rt_.cudaGetDeviceCount, count);
  }
  // CUDA keeps the current device per host thread, so calls without a device argument act on the
  // one that the calling thread has set.
  cudaError_t cudaSetDevice(int device) override {
    return rt("cudaSetDevice", rt_.cudaSetDevice, device);
  }
  cudaError_t cudaGetDevice(int* device) override {
    return rt("cudaGetDevice", rt_.cudaGetDevice, device);
  }
  cudaError_t cudaSetDeviceFlags(unsigned flags) override {
    return rt("cudaSetDeviceFlags", rt_.cudaSetDeviceFlags, flags);
  }
  cudaError_t cudaGetDeviceFlags(unsigned* flags) override {
    return rt("cudaGetDeviceFlags", rt_.cudaGetDeviceFlags, flags);
  }
  cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) override;
  // The enum goes over as a number, so the values of cudaDeviceAttr must equal the library's own.
  cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) override {
    return rt("cudaDeviceGetAttribute", rt_.cudaDeviceGetAttribute, value, static_cast<int>(attr),
              device);
  }
  cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit) override {
    return rt("cudaDeviceGetLimit", rt_.cudaDeviceGetLimit, value, static_cast<int>(limit));
  }
  cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) override {
    return rt("cudaDeviceSetLimit", rt_.cudaDeviceSetLimit, static_cast<int>(limit), value);
  }
  cudaError_t cudaDriverGetVersion(int* version) override {
    return rt("cudaDriverGetVersion", rt_.cudaDriverGetVersion, version);
  }
  cudaError_t cudaRuntimeGetVersion(int* version) override {
    return rt("cudaRuntimeGetVersion", rt_.cudaRuntimeGetVersion, version);
  }
  cudaError_t cudaDeviceSynchronize() override {
    return rt("cudaDeviceSynchronize", rt_.cudaDeviceSynchronize);
  }
  // A reset destroys the device's allocations and streams in this process; addresses and streams
  // obtained earlier must not be used afterwards.
  cudaError_t cudaDeviceReset() override {
    return rt("cudaDeviceReset", rt_.cudaDeviceReset);
  }
  // Does not go through rt(): the code returned is the answer, the error of some earlier call, and
  // not a failure of this one, so it is not logged.
  cudaError_t cudaGetLastError() override {
    return rt_.cudaGetLastError ? static_cast<cudaError_t>(rt_.cudaGetLastError())
                                : cudaErrorInsufficientDriver;
  }
  // Unlike cudaGetLastError, this leaves the stored error in place.
  cudaError_t cudaPeekAtLastError() override {
    return rt_.cudaPeekAtLastError ? static_cast<cudaError_t>(rt_.cudaPeekAtLastError())
                                   : cudaErrorInsufficientDriver;
  }

  cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned flags) override {
    return rt("cudaHostRegister", rt_.cudaHostRegister, ptr, size, flags);
  }
  cudaError_t cudaHostUnregister(void* ptr) override {
    return rt("cudaHostUnregister", rt_.cudaHostUnregister, ptr);
  }
  cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned flags) override {
    return rt("cudaHostGetDevicePointer", rt_.cudaHostGetDevicePointer, device_ptr, host_ptr,
              flags);
  }
  cudaError_t cudaHostGetFlags(unsigned* flags, void* host_ptr) override {
    return rt("cudaHostGetFlags", rt_.cudaHostGetFlags, flags, host_ptr);
  }

  cudaError_t cudaMalloc(void** device_ptr, size_t size) override {
    return rt("cudaMalloc", rt_.cudaMalloc, device_ptr, size);
  }
  cudaError_t cudaFree(void* device_ptr) override {
    return rt("cudaFree", rt_.cudaFree, device_ptr);
  }
  cudaError_t cudaMemset(void* device_ptr, int value, size_t count) override {
    return rt("cudaMemset", rt_.cudaMemset, device_ptr, value, count);
  }
  cudaError_t cudaMemsetAsync(void* device_ptr, int value, size_t count,
                              cudaStream_t stream) override {
    return rt("cudaMemsetAsync", rt_.cudaMemsetAsync, device_ptr, value, count,
              static_cast<void*>(stream));
  }
  cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) override {
    return rt("cudaMemcpy", rt_.cudaMemcpy, dst, src, count, static_cast<int>(kind));
  }
  // The copy may still be running on return, so dst and src must stay valid until the stream is
  // synchronized, as display_device_messages does before it reads its record.
  cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                              cudaStream_t stream) override {
    return rt("cudaMemcpyAsync", rt_.cudaMemcpyAsync, dst, src, count, static_cast<int>(kind),
              static_cast<void*>(stream));
  }

  // No module of device code is loaded (see the header).
  cudaError_t cudaGetSymbolAddress(void**, const char*) override {
    return cudaErrorInvalidSymbol;
  }
  cudaError_t cudaGetSymbolSize(size_t*, const char*) override {
    return cudaErrorInvalidSymbol;
  }
  // The fixed answers for symbols do not pass through logged(), so a caller that wants a trace of
  // the failure must log it itself.
  cudaError_t cudaMemcpyToSymbol(const char*, const void*, size_t, size_t,
                                 cudaMemcpyKind) override {
    return cudaErrorInvalidSymbol;
  }
  cudaError_t cudaMemcpyFromSymbol(void*, const char*, size_t, size_t, cudaMemcpyKind) override {
    return cudaErrorInvalidSymbol;
  }
  cudaError_t cudaMemcpyToSymbolAsync(const char*, const void*, size_t, size_t, cudaMemcpyKind,
                                      cudaStream_t) override {
    return cudaErrorInvalidSymbol;
  }
  // With this runtime copy_diag_pools therefore stops at its first part and returns -1.
  cudaError_t cudaMemcpyFromSymbolAsync(void*, const char*, size_t, size_t, cudaMemcpyKind,
                                        cudaStream_t) override {
    return cudaErrorInvalidSymbol;
  }

  // The library writes into a local void*, which is converted only on success; after a failure the
  // caller's stream keeps its old value.
  cudaError_t cudaStreamCreate(cudaStream_t* stream) override {
    void* s = nullptr;
    const cudaError_t e = rt("cudaStreamCreate", rt_.cudaStreamCreate, &s);
    if (e == cudaSuccess) *stream = static_cast<cudaStream_t>(s);
    return e;
  }
  cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) override {
    void* s = nullptr;
    const cudaError_t e = rt("cudaStreamCreateWithFlags", rt_.cudaStreamCreateWithFlags, &s, flags);
    if (e == cudaSuccess) *stream = static_cast<cudaStream_t>(s);
    return e;
  }
  cudaError_t cudaStreamDestroy(cudaStream_t stream) override {
    return rt("cudaStreamDestroy", rt_.cudaStreamDestroy, static_cast<void*>(stream));
  }
  cudaError_t cudaStreamSynchronize(cudaStream_t stream) override {
    return rt("cudaStreamSynchronize", rt_.cudaStreamSynchronize, static_cast<void*>(stream));
  }
  cudaError_t cudaStreamQuery(cudaStream_t stream) override {
    // Calls the entry directly because rt() would log cudaErrorNotReady, the normal answer while
    // work is pending, as a failure.
    const cudaError_t e = rt_.cudaStreamQuery
                              ? static_cast<cudaError_t>(rt_.cudaStreamQuery(stream))
                              : cudaErrorInsufficientDriver;
    return e == cudaErrorNotReady ? e : logged("cudaStreamQuery", e);  // not ready: no error
  }

  cudaError_t cudaFuncSetAttribute(const char*, cudaFuncAttribute, int) override {
    return cudaErrorInvalidDeviceFunction;
  }
  cudaError_t cudaFuncGetAttributes(cudaFuncAttributes*, const char*) override {
    return cudaErrorInvalidDeviceFunction;
  }
  // No kernel can be started through this runtime; the error comes back without a log line and
  // without a look at the arguments.
  cudaError_t cudaLaunchKernel(const char*, dim3, dim3, void**, size_t, cudaStream_t) override {
    return cudaErrorInvalidDeviceFunction;
  }

  // The function type cannot be deduced from a name, so it is given explicitly; the argument types
  // are deduced from the call.
  CUresult cuInit(unsigned flags) override {
    return driver<cuInit_fn>("cuInit", flags);
  }
  CUresult cuDriverGetVersion(int* version) override {
    return driver<cuDriverGetVersion_fn>("cuDriverGetVersion", version);
  }
  CUresult cuDeviceGetCount(int* count) override {
    return driver<cuDeviceGetCount_fn>("cuDeviceGetCount", count);
  }
  CUresult cuDeviceGet(CUdevice* device, int ordinal) override {
    return driver<cuDeviceGet_fn>("cuDeviceGet", device, ordinal);
  }
  // The primary context is reference counted: each successful retain needs its own
  // cuDevicePrimaryCtxRelease.
  CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice device) override {
    void* c = nullptr;
    const CUresult r = driver<cuDevicePrimaryCtxRetain_fn>("cuDevicePrimaryCtxRetain", &c, device);
    if (r == CUDA_SUCCESS) *ctx = static_cast<CUcontext>(c);
    return r;
  }
  CUresult cuDevicePrimaryCtxRelease(CUdevice device) override {
    return driver<cuDevicePrimaryCtxRelease_fn>("cuDevicePrimaryCtxRelease", device);
  }
  // The address is received in an unsigned long long, the type used for device addresses in the
  // driver calls here, and is handed on only on success.
  CUresult cuMemAlloc(CUdeviceptr* device_ptr, size_t size) override {
    unsigned long long p = 0;
    const CUresult r = driver<cuMemAlloc_fn>("cuMemAlloc", &p, size);
    if (r == CUDA_SUCCESS) *device_ptr = p;
    return r;
  }
  CUresult cuMemFree(CUdeviceptr device_ptr) override {
    return driver<cuMemFree_fn>("cuMemFree", static_cast<unsigned long long>(device_ptr));
  }
  CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attr, CUdeviceptr ptr) override {
    return driver<cuPointerGetAttribute_fn>("cuPointerGetAttribute", data, static_cast<int>(attr),
                                            static_cast<unsigned long long>(ptr));
  }
  CUresult cuPointerSetAttribute(const void* value, CUpointer_attribute attr,
                                 CUdeviceptr ptr) override {
    return driver<cuPointerSetAttribute_fn>("cuPointerSetAttribute", value, static_cast<int>(attr),
                                            static_cast<unsigned long long>(ptr));
  }

  // NVML counts its initializations, so each successful one needs a matching nvmlShutdown.
  nvmlReturn_t nvmlInit_v2() override {
    return ml("nvmlInit_v2", ml_.nvmlInit_v2);
  }
  nvmlReturn_t nvmlShutdown() override {
    return ml("nvmlShutdown", ml_.nvmlShutdown);
  }
  nvmlReturn_t nvmlDeviceGetCount_v2(unsigned* count) override {
    return ml("nvmlDeviceGetCount_v2", ml_.nvmlDeviceGetCount_v2, count);
  }
  // The handle arrives as void* and is converted only on success, so *device is unchanged after a
  // failure.
  nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* device) override {
    void* d = nullptr;
    const nvmlReturn_t r =
        ml("nvmlDeviceGetHandleByIndex_v2", ml_.nvmlDeviceGetHandleByIndex_v2, index, &d);
    if (r == NVML_SUCCESS) *device = static_cast<nvmlDevice_t>(d);
    return r;
  }
  nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) override {
    void* d = nullptr;
    const nvmlReturn_t r = ml("nvmlDeviceGetHandleByUUID", ml_.nvmlDeviceGetHandleByUUID, uuid, &d);
    if (r == NVML_SUCCESS) *device = static_cast<nvmlDevice_t>(d);
    return r;
  }
  nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned length) override {
    return ml("nvmlDeviceGetUUID", ml_.nvmlDeviceGetUUID, handle(device), uuid, length);
  }
  nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned length) override {
    return ml("nvmlDeviceGetName", ml_.nvmlDeviceGetName, handle(device), name, length);
  }
  // The library writes the mode as an int; the local avoids passing a pointer to the enum as a
  // pointer to int.
  nvmlReturn_t nvmlDeviceGetComputeMode(nvmlDevice_t device, nvmlComputeMode_t* mode) override {
    int m = 0;
    const nvmlReturn_t r =
        ml("nvmlDeviceGetComputeMode", ml_.nvmlDeviceGetComputeMode, handle(device), &m);
    if (r == NVML_SUCCESS) *mode = static_cast<nvmlComputeMode_t>(m);
    return r;
  }
  nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode) override {
    return ml("nvmlDeviceSetComputeMode", ml_.nvmlDeviceSetComputeMode, handle(device),
              static_cast<int>(mode));
  }
  // The library gets two valid addresses even when the caller passes null for a model it does not
  // need. Both outputs stay untouched on failure.
  nvmlReturn_t nvmlDeviceGetDriverModel(nvmlDevice_t device, nvmlDriverModel_t* current,
                                        nvmlDriverModel_t* pending) override {
    int now = 0, next = 0;
    const nvmlReturn_t r =
        ml("nvmlDeviceGetDriverModel", ml_.nvmlDeviceGetDriverModel, handle(device), &now, &next);
    if (r == NVML_SUCCESS) {
      if (current) *current = static_cast<nvmlDriverModel_t>(now);
      if (pending) *pending = static_cast<nvmlDriverModel_t>(next);
    }
    return r;
  }
  nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t device, nvmlDriverModel_t model,
                                        unsigned flags) override {
    return ml("nvmlDeviceSetDriverModel", ml_.nvmlDeviceSetDriverModel, handle(device),
              static_cast<int>(model), flags);
  }
  nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                      unsigned* mhz) override {
    return ml("nvmlDeviceGetClockInfo", ml_.nvmlDeviceGetClockInfo, handle(device),
              static_cast<int>(type), mhz);
  }
  nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned min_mhz,
                                            unsigned max_mhz) override {
    return ml("nvmlDeviceSetGpuLockedClocks", ml_.nvmlDeviceSetGpuLockedClocks, handle(device),
              min_mhz, max_mhz);
  }
  nvmlReturn_t nvmlDeviceResetGpuLockedClocks(nvmlDevice_t device) override {
    return ml("nvmlDeviceResetGpuLockedClocks", ml_.nvmlDeviceResetGpuLockedClocks, handle(device));
  }

 private:
  static void* handle(nvmlDevice_t d) {
    return static_cast<void*>(d);
  }

  // The runtime's answer, or 35 without the entry; a failure is logged the first time this call
  // gives it.
  template <class Fn, class... Args>
  cudaError_t rt(const char* call, Fn fn, Args... args) {
    // The arguments are taken by value, which is enough because outputs are passed as pointers. Fn
    // is deduced from the table member, so the compiler checks the arguments against the declared
    // signature.
    return logged(call, fn ? static_cast<cudaError_t>(fn(args...)) : cudaErrorInsufficientDriver);
  }
  // Separate from rt() so that cudaStreamQuery can filter its result first. The test for success
  // comes before first(), so a call that succeeds takes no lock and adds nothing to the set.
  cudaError_t logged(const char* call, cudaError_t e) {
    if (e != cudaSuccess && first(call, e))
      spdlog::error("CUDA runtime: {} failed: {} ({}: {})", call, static_cast<int>(e),
                    cuda_error_name(e), cuda_error_string(e));
    return e;
  }

  // The NVML counterpart of rt(): a missing entry gives NVML_ERROR_LIBRARY_NOT_FOUND, and a
  // failure is logged once for each call and code.
  template <class Fn, class... Args>
  nvmlReturn_t ml(const char* call, Fn fn, Args... args) {
    const nvmlReturn_t r =
        fn ? static_cast<nvmlReturn_t>(fn(args...)) : NVML_ERROR_LIBRARY_NOT_FOUND;
    if (r != NVML_SUCCESS && first(call, r))
      spdlog::error("NVML: {} failed: {} ({})", call, static_cast<int>(r), nvml_error_string(r));
    return r;
  }

  // Looks the driver call up through the runtime and calls it.
  template <class Fn, class... Args>
  CUresult driver(const char* name, Args... args) {
    // fn starts as null, so a lookup that reports success without giving an address is still
    // caught below.
    void* fn = nullptr;
    int found = -1;
    // The version passed here selects which form of the driver call comes back, so the _fn types
    // must match the signatures of that version. The lookup is repeated at each call; no address
    // is kept.
    const int e = rt_.cudaGetDriverEntryPointByVersion
                      ? rt_.cudaGetDriverEntryPointByVersion(name, &fn, dll::kDriverApiVersion,
                                                             dll::kEntryPointDefault, &found)
                      : cudaErrorInsufficientDriver;
    // The lookup has two results, the return code and the status in found, and both must be good
    // before the address is used.
    if (e != cudaSuccess || found != dll::kEntryPointFound || fn == nullptr) {
      // Lookup failures are recorded under negative keys: code 0 with nothing found becomes -1,
      // and 35 becomes -36. Without the extra -1, the first case would be recorded as 0, the code
      // for success.
      if (first(name, -e - 1))
        spdlog::error("CUDA driver: {} has no entry point: {} ({}: {})", name, e,
                      cuda_error_name(static_cast<cudaError_t>(e)),
                      cuda_error_string(static_cast<cudaError_t>(e)));
      // Whatever made the lookup fail, the caller gets this one code; the reason is only in the
      // log.
      return CUDA_ERROR_NOT_INITIALIZED;
    }
    // An error from the driver call itself is returned without being logged, unlike in rt() and
    // ml(), so callers have to report it.
    return static_cast<CUresult>(reinterpret_cast<Fn>(fn)(args...));
  }

  // emplace reports whether the pair was new, so check and insertion are one step under the lock
  // and two threads cannot both log the same failure. A call that gives 101 twice is logged once;
  // 101 and then 100 are logged as two.
  bool first(const char* call, int error) {
    std::lock_guard<std::mutex> lock(logged_mutex_);
    return logged_.emplace(call, error).second;
  }

  // The pointers in rt_ and ml_ lead into these two libraries, so they must stay loaded for as
  // long as calls can be made.
  platform::LoadedLibrary cudart_;
  platform::LoadedLibrary nvml_;
  // Both tables are written only in the constructor, so calls from several threads read them
  // without a lock.
  CudartTable rt_;
  NvmlTable ml_;
  std::mutex logged_mutex_;                       // guards logged_
  std::set<std::pair<std::string, int>> logged_;  // (call, error) already logged
};

// Builds the properties from single attribute queries and three driver calls. They are collected
// in a local copy, and *prop is assigned only after all have succeeded, so the caller does not see
// a half-filled struct. Fields not queried here are zero.
cudaError_t DllRuntime::cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  cudaDeviceProp p{};
  struct Field {
    cudaDeviceAttr attr;
    int* value;
  };
  // The pointers lead into the local p, so this table must be built anew at each call and cannot
  // be static.
  const Field fields[] = {
      {cudaDevAttrMaxThreadsPerBlock, &p.maxThreadsPerBlock},
      {cudaDevAttrMaxBlockDimX, &p.maxThreadsDim[0]},
      {cudaDevAttrMaxBlockDimY, &p.maxThreadsDim[1]},
      {cudaDevAttrMaxBlockDimZ, &p.maxThreadsDim[2]},
      {cudaDevAttrMaxGridDimX, &p.maxGridSize[0]},
      {cudaDevAttrMaxGridDimY, &p.maxGridSize[1]},
      {cudaDevAttrMaxGridDimZ, &p.maxGridSize[2]},
      {cudaDevAttrMaxRegistersPerBlock, &p.regsPerBlock},
      {cudaDevAttrWarpSize, &p.warpSize},
      {cudaDevAttrClockRate, &p.clockRate},
      {cudaDevAttrComputeCapabilityMajor, &p.major},
      {cudaDevAttrComputeCapabilityMinor, &p.minor},
      {cudaDevAttrMultiProcessorCount, &p.multiProcessorCount},
      {cudaDevAttrMaxThreadsPerMultiProcessor, &p.maxThreadsPerMultiProcessor},
      {cudaDevAttrComputeMode, &p.computeMode},
      {cudaDevAttrPciBusId, &p.pciBusID},
      {cudaDevAttrPciDeviceId, &p.pciDeviceID},
      {cudaDevAttrPciDomainId, &p.pciDomainID},
      {cudaDevAttrTccDriver, &p.tccDriver},
      {cudaDevAttrCanMapHostMemory, &p.canMapHostMemory},
      {cudaDevAttrUnifiedAddressing, &p.unifiedAddressing},
      {cudaDevAttrAsyncEngineCount, &p.asyncEngineCount},
      {cudaDevAttrIntegrated, &p.integrated},
  };
  // The first attribute that fails ends the call with the runtime's own error, which
  // cudaDeviceGetAttribute has already passed to the log.
  for (const Field& f : fields) {
    if (cudaError_t e = cudaDeviceGetAttribute(f.value, f.attr, device); e != cudaSuccess) return e;
  }
  // These fields are size_t, while the attribute query writes an int. Writing through a cast
  // pointer would set only part of the field where size_t is wider, so each value goes through an
  // int and is then widened.
  const struct {
    cudaDeviceAttr attr;
    size_t* value;
  } sizes[] = {
      {cudaDevAttrMaxSharedMemoryPerBlock, &p.sharedMemPerBlock},
      {cudaDevAttrMaxSharedMemoryPerBlockOptin, &p.sharedMemPerBlockOptin},
      {cudaDevAttrMaxSharedMemoryPerMultiprocessor, &p.sharedMemPerMultiprocessor},
  };
  for (const auto& s : sizes) {
    int value = 0;
    if (cudaError_t e = cudaDeviceGetAttribute(&value, s.attr, device); e != cudaSuccess) return e;
    *s.value = static_cast<size_t>(value);
  }
  // The name, UUID and memory size come from the driver, for the runtime's device `device`
  // (the same ordinal).
  CUresult r = driver<cuDeviceGetName_fn>("cuDeviceGetName", p.name,
                                          static_cast<int>(sizeof(p.name)), device);
  // Each driver call runs only if the one before it succeeded, so r holds the first failure at the
  // end.
  if (r == CUDA_SUCCESS) {
    // The driver is given no length for the UUID, so the size of the field has to be checked at
    // compile time.
    static_assert(sizeof(p.uuid.bytes) == dll::kUuidBytes);
    r = driver<cuDeviceGetUuid_fn>("cuDeviceGetUuid", static_cast<void*>(p.uuid.bytes), device);
  }
  if (r == CUDA_SUCCESS)
    r = driver<cuDeviceTotalMem_fn>("cuDeviceTotalMem", &p.totalGlobalMem, device);
  // The method returns a runtime error, so the driver's code is replaced here by one fixed value.
  if (r != CUDA_SUCCESS) return cudaErrorInsufficientDriver;
  // Ends the text even when the name fills the whole field; shorter names keep their own zero
  // byte.
  p.name[sizeof(p.name) - 1] = '\0';
  *prop = p;
  return cudaSuccess;
}

}  // namespace

// A missing library does not give a null result here: the object is made all the same, and the
// lack shows in the log and in the results of its calls.
std::unique_ptr<Runtime> make_dll_runtime(const char* cuda_runtime_file, const char* nvml_file) {
  return std::make_unique<DllRuntime>(cuda_runtime_file, nvml_file);
}

}  // namespace zolva::gpu
