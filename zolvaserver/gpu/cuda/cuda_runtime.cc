/*
 * Implements the Runtime interface on top of the CUDA toolkit's global functions. Inside the class
 * an unqualified name is the interface's own type or call and a leading :: picks the toolkit's, so
 * an override converts its arguments, makes the call and converts the answer back. Runtime library
 * calls mostly report through rt(), driver API calls go through driver(), which looks the address
 * up on each call, and NVML calls go to the Runtime handed to the factory. rt() and driver() share
 * one locked set of failures already logged. Current device, streams and allocations are kept by
 * the library, not here.
 */
#include "zolvaserver/gpu/cuda/cuda_runtime.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

// The toolkit's headers after runtime.h: its macros that rename driver calls to their _v2 forms
// would otherwise rename this class's members too.
#include <cuda.h>
#include <cuda_runtime_api.h>
#undef cuDevicePrimaryCtxRelease
#undef cuMemAlloc
#undef cuMemFree

namespace zolva::gpu {
namespace {

// The driver version whose entry points are asked for (CUDA 12.0: the _v2 forms of the calls).
constexpr unsigned kDriverApiVersion = 12000;

// Its own state is only the NVML reference and the log set. The mutex is held just for the set
// insert, never across a CUDA or NVML call, so a blocking call such as cudaDeviceSynchronize does
// not hold up other threads here.
class CudaRuntime final : public Runtime {
 public:
  explicit CudaRuntime(Runtime& nvml) : nvml_(nvml) {}

  // The library call is an argument of rt(), so it has finished before rt() runs; the string
  // serves only as the log text and log key.
  cudaError_t cudaGetDeviceCount(int* count) override {
    return rt("cudaGetDeviceCount", ::cudaGetDeviceCount(count));
  }
  // The library keeps the current device per host thread. Calls without a device argument, such as
  // cudaMalloc, act on the one the calling thread chose.
  cudaError_t cudaSetDevice(int device) override {
    return rt("cudaSetDevice", ::cudaSetDevice(device));
  }
  cudaError_t cudaGetDevice(int* device) override {
    return rt("cudaGetDevice", ::cudaGetDevice(device));
  }
  cudaError_t cudaSetDeviceFlags(unsigned flags) override {
    return rt("cudaSetDeviceFlags", ::cudaSetDeviceFlags(flags));
  }
  cudaError_t cudaGetDeviceFlags(unsigned* flags) override {
    return rt("cudaGetDeviceFlags", ::cudaGetDeviceFlags(flags));
  }
  cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) override;
  // The attribute crosses by number, not by name. The cast holds only while both headers give an
  // attribute the same value, which runtime_header_check.cc asserts for the names it lists.
  cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) override {
    return rt("cudaDeviceGetAttribute",
              ::cudaDeviceGetAttribute(value, static_cast<::cudaDeviceAttr>(attr), device));
  }
  cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit) override {
    return rt("cudaDeviceGetLimit", ::cudaDeviceGetLimit(value, static_cast<::cudaLimit>(limit)));
  }
  cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) override {
    return rt("cudaDeviceSetLimit", ::cudaDeviceSetLimit(static_cast<::cudaLimit>(limit), value));
  }
  // Success alone does not prove that a driver is present: without one the library answers
  // cudaSuccess with version 0, so callers have to look at the number.
  cudaError_t cudaDriverGetVersion(int* version) override {
    return rt("cudaDriverGetVersion", ::cudaDriverGetVersion(version));
  }
  cudaError_t cudaRuntimeGetVersion(int* version) override {
    return rt("cudaRuntimeGetVersion", ::cudaRuntimeGetVersion(version));
  }
  cudaError_t cudaDeviceSynchronize() override {
    return rt("cudaDeviceSynchronize", ::cudaDeviceSynchronize());
  }
  // Destroys the process's allocations and streams on the current device, so pointers and stream
  // handles given out earlier for it must not be used afterwards.
  cudaError_t cudaDeviceReset() override { return rt("cudaDeviceReset", ::cudaDeviceReset()); }
  // Goes around rt() because the code returned belongs to an earlier call; through rt() it would
  // be logged as a failure of cudaGetLastError itself. Reading it also resets the stored error,
  // unless that error is a sticky one.
  cudaError_t cudaGetLastError() override { return cast(::cudaGetLastError()); }
  // Unlike cudaGetLastError, leaves the stored error in place.
  cudaError_t cudaPeekAtLastError() override { return cast(::cudaPeekAtLastError()); }

  cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned flags) override {
    return rt("cudaHostRegister", ::cudaHostRegister(ptr, size, flags));
  }
  // Takes the same base pointer that was given to cudaHostRegister, and must come before that
  // memory is freed.
  cudaError_t cudaHostUnregister(void* ptr) override {
    return rt("cudaHostUnregister", ::cudaHostUnregister(ptr));
  }
  cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned flags) override {
    return rt("cudaHostGetDevicePointer", ::cudaHostGetDevicePointer(device_ptr, host_ptr, flags));
  }
  cudaError_t cudaHostGetFlags(unsigned* flags, void* host_ptr) override {
    return rt("cudaHostGetFlags", ::cudaHostGetFlags(flags, host_ptr));
  }

  cudaError_t cudaMalloc(void** device_ptr, size_t size) override {
    return rt("cudaMalloc", ::cudaMalloc(device_ptr, size));
  }
  cudaError_t cudaFree(void* device_ptr) override { return rt("cudaFree", ::cudaFree(device_ptr)); }
  cudaError_t cudaMemset(void* device_ptr, int value, size_t count) override {
    return rt("cudaMemset", ::cudaMemset(device_ptr, value, count));
  }
  cudaError_t cudaMemsetAsync(void* device_ptr, int value, size_t count,
                              cudaStream_t stream) override {
    return rt("cudaMemsetAsync", ::cudaMemsetAsync(device_ptr, value, count, stream_of(stream)));
  }
  cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) override {
    return rt("cudaMemcpy", ::cudaMemcpy(dst, src, count, static_cast<::cudaMemcpyKind>(kind)));
  }
  // Success means the copy was accepted, not that it is done. Both buffers must stay valid until
  // the stream has passed this point, for example after cudaStreamSynchronize.
  cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                              cudaStream_t stream) override {
    return rt(
        "cudaMemcpyAsync",
        ::cudaMemcpyAsync(dst, src, count, static_cast<::cudaMemcpyKind>(kind), stream_of(stream)));
  }

  // No module of device code is loaded (see the header).
  cudaError_t cudaGetSymbolAddress(void**, const char*) override { return no_symbol(); }
  // The symbol calls never touch their arguments: output parameters stay unwritten, and a null
  // pointer is accepted, as in the test's cudaGetSymbolSize(nullptr, "s").
  cudaError_t cudaGetSymbolSize(size_t*, const char*) override { return no_symbol(); }
  cudaError_t cudaMemcpyToSymbol(const char*, const void*, size_t, size_t,
                                 cudaMemcpyKind) override {
    return no_symbol();
  }
  cudaError_t cudaMemcpyFromSymbol(void*, const char*, size_t, size_t, cudaMemcpyKind) override {
    return no_symbol();
  }
  cudaError_t cudaMemcpyToSymbolAsync(const char*, const void*, size_t, size_t, cudaMemcpyKind,
                                      cudaStream_t) override {
    return no_symbol();
  }
  cudaError_t cudaMemcpyFromSymbolAsync(void*, const char*, size_t, size_t, cudaMemcpyKind,
                                        cudaStream_t) override {
    return no_symbol();
  }

  cudaError_t cudaStreamCreate(cudaStream_t* stream) override {
    ::cudaStream_t s = nullptr;
    // The library writes to a local of its own handle type, since the two cudaStream_t are
    // different pointer types. The caller's *stream changes only on success.
    const cudaError_t e = rt("cudaStreamCreate", ::cudaStreamCreate(&s));
    if (e == cudaSuccess) *stream = reinterpret_cast<cudaStream_t>(s);
    return e;
  }
  cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) override {
    ::cudaStream_t s = nullptr;
    const cudaError_t e = rt("cudaStreamCreateWithFlags", ::cudaStreamCreateWithFlags(&s, flags));
    if (e == cudaSuccess) *stream = reinterpret_cast<cudaStream_t>(s);
    return e;
  }
  cudaError_t cudaStreamDestroy(cudaStream_t stream) override {
    return rt("cudaStreamDestroy", ::cudaStreamDestroy(stream_of(stream)));
  }
  cudaError_t cudaStreamSynchronize(cudaStream_t stream) override {
    return rt("cudaStreamSynchronize", ::cudaStreamSynchronize(stream_of(stream)));
  }
  cudaError_t cudaStreamQuery(cudaStream_t stream) override {
    const ::cudaError_t e = ::cudaStreamQuery(stream_of(stream));
    // Not ready is the normal answer while a stream still has work, so it skips rt() and polling
    // leaves no error in the log. Every other answer takes the usual path.
    return e == ::cudaErrorNotReady ? cudaErrorNotReady : rt("cudaStreamQuery", e);
  }

  cudaError_t cudaFuncSetAttribute(const char*, cudaFuncAttribute, int) override {
    return no_function();
  }
  cudaError_t cudaFuncGetAttributes(cudaFuncAttributes*, const char*) override {
    return no_function();
  }
  // Returns at once: nothing is queued on the stream and the argument array is not read.
  cudaError_t cudaLaunchKernel(const char*, dim3, dim3, void**, size_t, cudaStream_t) override {
    return no_function();
  }

  // decltype only takes the function's type and does not evaluate the name, so the program gets
  // the signature without needing the driver library at link time. Calling ::cuInit directly would
  // bring that need back.
  CUresult cuInit(unsigned flags) override { return driver<decltype(&::cuInit)>("cuInit", flags); }
  CUresult cuDriverGetVersion(int* version) override {
    return driver<decltype(&::cuDriverGetVersion)>("cuDriverGetVersion", version);
  }
  CUresult cuDeviceGetCount(int* count) override {
    return driver<decltype(&::cuDeviceGetCount)>("cuDeviceGetCount", count);
  }
  CUresult cuDeviceGet(CUdevice* device, int ordinal) override {
    return driver<decltype(&::cuDeviceGet)>("cuDeviceGet", device, ordinal);
  }
  CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice device) override {
    ::CUcontext c = nullptr;
    const CUresult r =
        driver<decltype(&::cuDevicePrimaryCtxRetain)>("cuDevicePrimaryCtxRetain", &c, device);
    // The handle is handed over only on success. Each successful retain needs its own
    // cuDevicePrimaryCtxRelease.
    if (r == CUDA_SUCCESS) *ctx = reinterpret_cast<CUcontext>(c);
    return r;
  }
  CUresult cuDevicePrimaryCtxRelease(CUdevice device) override {
    // The lookup uses the plain name while the type is that of the _v2 form; kDriverApiVersion
    // makes the two agree. Changing the version or the type alone could call an entry point with
    // the wrong signature.
    return driver<decltype(&::cuDevicePrimaryCtxRelease_v2)>("cuDevicePrimaryCtxRelease", device);
  }
  CUresult cuMemAlloc(CUdeviceptr* device_ptr, size_t size) override {
    ::CUdeviceptr p = 0;
    const CUresult r = driver<decltype(&::cuMemAlloc_v2)>("cuMemAlloc", &p, size);
    // On failure the caller's value is left alone, so it must not be taken for an allocation.
    if (r == CUDA_SUCCESS) *device_ptr = p;
    return r;
  }
  CUresult cuMemFree(CUdeviceptr device_ptr) override {
    return driver<decltype(&::cuMemFree_v2)>("cuMemFree", static_cast<::CUdeviceptr>(device_ptr));
  }
  // What data must point to depends on attr, and nothing here checks it. The pointer goes to the
  // driver as it is, so its target must have the layout the driver expects for that attribute.
  CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attr, CUdeviceptr ptr) override {
    return driver<decltype(&::cuPointerGetAttribute)>("cuPointerGetAttribute", data,
                                                      static_cast<::CUpointer_attribute>(attr),
                                                      static_cast<::CUdeviceptr>(ptr));
  }
  CUresult cuPointerSetAttribute(const void* value, CUpointer_attribute attr,
                                 CUdeviceptr ptr) override {
    return driver<decltype(&::cuPointerSetAttribute)>("cuPointerSetAttribute", value,
                                                      static_cast<::CUpointer_attribute>(attr),
                                                      static_cast<::CUdeviceptr>(ptr));
  }

  // From here on the NVML calls are plain forwards: arguments and answers are neither converted
  // nor logged.
  nvmlReturn_t nvmlInit_v2() override { return nvml_.nvmlInit_v2(); }
  nvmlReturn_t nvmlShutdown() override { return nvml_.nvmlShutdown(); }
  // This count is separate from cudaGetDeviceCount's: in the driver-less test it is 1 while the
  // CUDA call answers 35.
  nvmlReturn_t nvmlDeviceGetCount_v2(unsigned* count) override {
    return nvml_.nvmlDeviceGetCount_v2(count);
  }
  // The handle comes from nvml_ and has a meaning only there, so it has to come back through this
  // same object's NVML calls.
  nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* device) override {
    return nvml_.nvmlDeviceGetHandleByIndex_v2(index, device);
  }
  nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) override {
    return nvml_.nvmlDeviceGetHandleByUUID(uuid, device);
  }
  nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned length) override {
    return nvml_.nvmlDeviceGetUUID(device, uuid, length);
  }
  nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned length) override {
    return nvml_.nvmlDeviceGetName(device, name, length);
  }
  nvmlReturn_t nvmlDeviceGetComputeMode(nvmlDevice_t device, nvmlComputeMode_t* mode) override {
    return nvml_.nvmlDeviceGetComputeMode(device, mode);
  }
  nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode) override {
    return nvml_.nvmlDeviceSetComputeMode(device, mode);
  }
  nvmlReturn_t nvmlDeviceGetDriverModel(nvmlDevice_t device, nvmlDriverModel_t* current,
                                        nvmlDriverModel_t* pending) override {
    return nvml_.nvmlDeviceGetDriverModel(device, current, pending);
  }
  nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t device, nvmlDriverModel_t model,
                                        unsigned flags) override {
    return nvml_.nvmlDeviceSetDriverModel(device, model, flags);
  }
  nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                      unsigned* mhz) override {
    return nvml_.nvmlDeviceGetClockInfo(device, type, mhz);
  }
  nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned min_mhz,
                                            unsigned max_mhz) override {
    return nvml_.nvmlDeviceSetGpuLockedClocks(device, min_mhz, max_mhz);
  }
  nvmlReturn_t nvmlDeviceResetGpuLockedClocks(nvmlDevice_t device) override {
    return nvml_.nvmlDeviceResetGpuLockedClocks(device);
  }

 private:
  static cudaError_t cast(::cudaError_t e) { return static_cast<cudaError_t>(e); }
  // Undoes the cast made when the stream was created. A null handle stays null, which the library
  // takes as the default stream.
  static ::cudaStream_t stream_of(cudaStream_t s) { return reinterpret_cast<::cudaStream_t>(s); }

  // Passes the answer back; a failure is logged the first time this call gives it.
  cudaError_t rt(const char* call, ::cudaError_t e) {
    // Success stops at the first test and never takes the lock. With no driver, the first
    // cudaSetDevice adds ("cudaSetDevice", 35) and logs; the second finds the pair and logs
    // nothing, yet still returns 35.
    if (e != ::cudaSuccess && first(call, static_cast<int>(e)))
      spdlog::error("CUDA runtime: {} failed: {} ({}: {})", call, static_cast<int>(e),
                    ::cudaGetErrorName(e), ::cudaGetErrorString(e));
    return cast(e);
  }
  // A fixed answer, made without calling the library.
  cudaError_t no_symbol() { return cudaErrorInvalidSymbol; }
  cudaError_t no_function() { return cudaErrorInvalidDeviceFunction; }

  // Looks the driver call up through the runtime and calls it.
  template <class Fn, class... Args>
  CUresult driver(const char* name, Args&&... args) {
    void* fn = nullptr;
    ::cudaDriverEntryPointQueryResult found = ::cudaDriverEntryPointSymbolNotFound;
    const ::cudaError_t e = ::cudaGetDriverEntryPointByVersion(name, &fn, kDriverApiVersion,
                                                               ::cudaEnableDefault, &found);
    // All three tests are needed before the cast: the query can itself succeed and still report
    // through found that the driver lacks the symbol, and calling a null address would crash.
    if (e != ::cudaSuccess || found != ::cudaDriverEntryPointSuccess || fn == nullptr) {
      // Lookup failures get negative keys, apart from the runtime's codes: 35 becomes -36, and a
      // query that succeeded without finding the symbol (0) becomes -1.
      if (first(name, -static_cast<int>(e) - 1))
        spdlog::error("CUDA driver: {} has no entry point: {} ({}: {})", name, static_cast<int>(e),
                      ::cudaGetErrorName(e), ::cudaGetErrorString(e));
      // The driver was not called, so output arguments are unwritten. Callers get this one code
      // whichever of the three tests failed.
      return CUDA_ERROR_NOT_INITIALIZED;
    }
    // Fn must match the entry point's real signature, as the compiler cannot check a call through
    // a cast address. The driver's answer keeps its number.
    return static_cast<CUresult>(reinterpret_cast<Fn>(fn)(std::forward<Args>(args)...));
  }

  bool first(const char* call, int error) {
    // Insert and test are one step under the lock, so when two threads hit the same failure
    // together only one gets true. Pairs are never removed, so a failure stays quiet for the life
    // of this object.
    std::lock_guard<std::mutex> lock(logged_mutex_);
    return logged_.emplace(call, error).second;
  }

  // Not owned, and used by every NVML call.
  Runtime& nvml_;
  std::mutex logged_mutex_;                       // guards logged_
  std::set<std::pair<std::string, int>> logged_;  // (call, error) already logged
};

// Copies field by field, because the two records are separate types whose layouts need not match.
// A failure of the first query leaves *prop as it was; a failure of a later attribute query
// returns an error with *prop already largely filled.
cudaError_t CudaRuntime::cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  ::cudaDeviceProp p{};
  const cudaError_t e = rt("cudaGetDeviceProperties", ::cudaGetDeviceProperties(&p, device));
  if (e != cudaSuccess) return e;
  *prop = cudaDeviceProp{};
  // The length is the destination's, so the toolkit's array must be at least as long. The same
  // holds for the other array copies below.
  std::memcpy(prop->name, p.name, sizeof(prop->name));
  // These are raw bytes, not text; the header check asserts that both UUID types have the same
  // size.
  std::memcpy(prop->uuid.bytes, p.uuid.bytes, sizeof(prop->uuid.bytes));
  prop->totalGlobalMem = p.totalGlobalMem;
  prop->sharedMemPerBlock = p.sharedMemPerBlock;
  prop->sharedMemPerBlockOptin = p.sharedMemPerBlockOptin;
  prop->sharedMemPerMultiprocessor = p.sharedMemPerMultiprocessor;
  prop->regsPerBlock = p.regsPerBlock;
  prop->warpSize = p.warpSize;
  prop->maxThreadsPerBlock = p.maxThreadsPerBlock;
  std::memcpy(prop->maxThreadsDim, p.maxThreadsDim, sizeof(prop->maxThreadsDim));
  std::memcpy(prop->maxGridSize, p.maxGridSize, sizeof(prop->maxGridSize));
  prop->major = p.major;
  prop->minor = p.minor;
  prop->multiProcessorCount = p.multiProcessorCount;
  prop->maxThreadsPerMultiProcessor = p.maxThreadsPerMultiProcessor;
  prop->pciBusID = p.pciBusID;
  prop->pciDeviceID = p.pciDeviceID;
  prop->pciDomainID = p.pciDomainID;
  prop->tccDriver = p.tccDriver;
  prop->canMapHostMemory = p.canMapHostMemory;
  prop->unifiedAddressing = p.unifiedAddressing;
  prop->asyncEngineCount = p.asyncEngineCount;
  prop->integrated = p.integrated;
  // The clock rate and compute mode left the properties record in CUDA 13: attributes give them.
  if (cudaError_t a = cudaDeviceGetAttribute(&prop->clockRate, cudaDevAttrClockRate, device);
      a != cudaSuccess)
    return a;
  // The last query's answer is the whole method's answer. A failure here is logged under
  // cudaDeviceGetAttribute, not under cudaGetDeviceProperties.
  return cudaDeviceGetAttribute(&prop->computeMode, cudaDevAttrComputeMode, device);
}

}  // namespace

// Makes no CUDA call, so it works without a driver and the first real call shows the error. Each
// result has its own log set, so a second runtime logs the same failure again.
std::unique_ptr<Runtime> make_cuda_runtime(Runtime& nvml) {
  return std::make_unique<CudaRuntime>(nvml);
}

}  // namespace zolva::gpu
