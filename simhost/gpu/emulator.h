// The emulated GPU runtime: zolva::gpu::Runtime implemented on the CPU (README.md says what it
// checks and how it differs from a real device). Thread-safe; one instance per simulated
// machine, or per test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "simhost/gpu/address_space.h"
#include "simhost/gpu/config.h"
#include "simhost/gpu/fault_injector.h"
#include "simhost/gpu/kernel_context.h"
#include "simhost/gpu/module.h"
#include "simhost/gpu/stream_queue.h"
#include "zolvaserver/gpu/runtime.h"

namespace simhost::gpu {

namespace zg = zolva::gpu;

// The part of a device's state that outlives the process on a real machine (driver settings).
struct DevicePersistentState {
  int compute_mode = 3;
  bool tcc = true;
  bool pending_tcc = true;
};

class Emulator final : public zg::Runtime {
 public:
  Emulator(GpuConfig config, Module module);
  ~Emulator() override;  // stops running grids and joins their threads

  // ---- zolva::gpu::Runtime
  zg::cudaError_t cudaGetDeviceCount(int* count) override;
  zg::cudaError_t cudaSetDevice(int device) override;
  zg::cudaError_t cudaGetDevice(int* device) override;
  zg::cudaError_t cudaSetDeviceFlags(unsigned flags) override;
  zg::cudaError_t cudaGetDeviceFlags(unsigned* flags) override;
  zg::cudaError_t cudaGetDeviceProperties(zg::cudaDeviceProp* prop, int device) override;
  zg::cudaError_t cudaDeviceGetAttribute(int* value, zg::cudaDeviceAttr attr, int device) override;
  zg::cudaError_t cudaDeviceGetLimit(size_t* value, zg::cudaLimit limit) override;
  zg::cudaError_t cudaDeviceSetLimit(zg::cudaLimit limit, size_t value) override;
  zg::cudaError_t cudaDriverGetVersion(int* version) override;
  zg::cudaError_t cudaRuntimeGetVersion(int* version) override;
  zg::cudaError_t cudaDeviceSynchronize() override;
  zg::cudaError_t cudaDeviceReset() override;
  zg::cudaError_t cudaGetLastError() override;
  zg::cudaError_t cudaPeekAtLastError() override;

  zg::cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned flags) override;
  zg::cudaError_t cudaHostUnregister(void* ptr) override;
  zg::cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr,
                                           unsigned flags) override;
  zg::cudaError_t cudaHostGetFlags(unsigned* flags, void* host_ptr) override;

  zg::cudaError_t cudaMalloc(void** device_ptr, size_t size) override;
  zg::cudaError_t cudaFree(void* device_ptr) override;
  zg::cudaError_t cudaMemset(void* device_ptr, int value, size_t count) override;
  zg::cudaError_t cudaMemsetAsync(void* device_ptr, int value, size_t count,
                                  zg::cudaStream_t stream) override;
  zg::cudaError_t cudaMemcpy(void* dst, const void* src, size_t count,
                             zg::cudaMemcpyKind kind) override;
  zg::cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, zg::cudaMemcpyKind kind,
                                  zg::cudaStream_t stream) override;

  zg::cudaError_t cudaGetSymbolAddress(void** device_ptr, const char* symbol) override;
  zg::cudaError_t cudaGetSymbolSize(size_t* size, const char* symbol) override;
  // (Defaults repeated from the interface, so calls through the emulator's own type see them.)
  zg::cudaError_t cudaMemcpyToSymbol(const char* symbol, const void* src, size_t count,
                                     size_t offset = 0,
                                     zg::cudaMemcpyKind kind = zg::cudaMemcpyHostToDevice) override;
  zg::cudaError_t cudaMemcpyFromSymbol(
      void* dst, const char* symbol, size_t count, size_t offset = 0,
      zg::cudaMemcpyKind kind = zg::cudaMemcpyDeviceToHost) override;
  zg::cudaError_t cudaMemcpyToSymbolAsync(const char* symbol, const void* src, size_t count,
                                          size_t offset, zg::cudaMemcpyKind kind,
                                          zg::cudaStream_t stream) override;
  zg::cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const char* symbol, size_t count,
                                            size_t offset, zg::cudaMemcpyKind kind,
                                            zg::cudaStream_t stream) override;

  zg::cudaError_t cudaStreamCreate(zg::cudaStream_t* stream) override;
  zg::cudaError_t cudaStreamCreateWithFlags(zg::cudaStream_t* stream, unsigned flags) override;
  zg::cudaError_t cudaStreamDestroy(zg::cudaStream_t stream) override;
  zg::cudaError_t cudaStreamSynchronize(zg::cudaStream_t stream) override;
  zg::cudaError_t cudaStreamQuery(zg::cudaStream_t stream) override;

  zg::cudaError_t cudaFuncSetAttribute(const char* func, zg::cudaFuncAttribute attr,
                                       int value) override;
  zg::cudaError_t cudaFuncGetAttributes(zg::cudaFuncAttributes* attr, const char* func) override;
  zg::cudaError_t cudaLaunchKernel(const char* func, zg::dim3 grid, zg::dim3 block, void** args,
                                   size_t shared_mem, zg::cudaStream_t stream) override;

  zg::CUresult cuInit(unsigned flags) override;
  zg::CUresult cuDriverGetVersion(int* version) override;
  zg::CUresult cuDeviceGetCount(int* count) override;
  zg::CUresult cuDeviceGet(zg::CUdevice* device, int ordinal) override;
  zg::CUresult cuDevicePrimaryCtxRetain(zg::CUcontext* ctx, zg::CUdevice device) override;
  zg::CUresult cuDevicePrimaryCtxRelease(zg::CUdevice device) override;
  zg::CUresult cuMemAlloc(zg::CUdeviceptr* device_ptr, size_t size) override;
  zg::CUresult cuMemFree(zg::CUdeviceptr device_ptr) override;
  zg::CUresult cuPointerGetAttribute(void* data, zg::CUpointer_attribute attr,
                                     zg::CUdeviceptr ptr) override;
  zg::CUresult cuPointerSetAttribute(const void* value, zg::CUpointer_attribute attr,
                                     zg::CUdeviceptr ptr) override;

  zg::nvmlReturn_t nvmlInit_v2() override;
  zg::nvmlReturn_t nvmlShutdown() override;
  zg::nvmlReturn_t nvmlDeviceGetCount_v2(unsigned* count) override;
  zg::nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, zg::nvmlDevice_t* device) override;
  zg::nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, zg::nvmlDevice_t* device) override;
  zg::nvmlReturn_t nvmlDeviceGetUUID(zg::nvmlDevice_t device, char* uuid, unsigned length) override;
  zg::nvmlReturn_t nvmlDeviceGetName(zg::nvmlDevice_t device, char* name, unsigned length) override;
  zg::nvmlReturn_t nvmlDeviceGetComputeMode(zg::nvmlDevice_t device,
                                            zg::nvmlComputeMode_t* mode) override;
  zg::nvmlReturn_t nvmlDeviceSetComputeMode(zg::nvmlDevice_t device,
                                            zg::nvmlComputeMode_t mode) override;
  zg::nvmlReturn_t nvmlDeviceGetDriverModel(zg::nvmlDevice_t device, zg::nvmlDriverModel_t* current,
                                            zg::nvmlDriverModel_t* pending) override;
  zg::nvmlReturn_t nvmlDeviceSetDriverModel(zg::nvmlDevice_t device, zg::nvmlDriverModel_t model,
                                            unsigned flags) override;
  zg::nvmlReturn_t nvmlDeviceGetClockInfo(zg::nvmlDevice_t device, zg::nvmlClockType_t type,
                                          unsigned* mhz) override;
  zg::nvmlReturn_t nvmlDeviceSetGpuLockedClocks(zg::nvmlDevice_t device, unsigned min_mhz,
                                                unsigned max_mhz) override;
  zg::nvmlReturn_t nvmlDeviceResetGpuLockedClocks(zg::nvmlDevice_t device) override;

  // ---- Control and inspection (tests, the simulated machine's tool).
  void add_fault(FaultRule rule) { faults_.add(std::move(rule)); }
  void clear_faults() { faults_.clear(); }
  void set_external_faults(FaultInjector::External fn) { faults_.set_external(std::move(fn)); }
  std::uint64_t call_count(std::string_view function) const { return faults_.calls(function); }

  // Loud failures: host code doing what would hang or break a real device (see README.md).
  std::vector<std::string> violations() const;

  int device_count() const { return static_cast<int>(devices_.size()); }
  int sticky_error(int device) const;
  int primary_ctx_refs(int device) const;
  std::size_t allocation_count(int device) const { return memory_.allocation_count(device); }
  std::size_t registration_count() const { return memory_.registration_count(); }
  int running_grids(int device) const;
  // Streams of the device that were created and not yet destroyed.
  std::size_t stream_count(int device) const;

  // The SM clock the device would run at now (a thermal test lowers it).
  void set_sm_clock(int device, unsigned mhz);
  struct LockedClocks {
    bool locked = false;
    unsigned min_mhz = 0, max_mhz = 0;
  };
  LockedClocks locked_clocks(int device) const;

  DevicePersistentState persistent_state(int device) const;
  // Called (outside the emulator's locks) after NVML changed a device's persistent state.
  void set_state_listener(std::function<void(int device, const DevicePersistentState&)> fn);

  // Device memory as the device sees it, bounds-checked; false on a bad range. For tests and
  // tools only: no runtime call, no fault, no sticky error.
  bool peek(int device, std::uint64_t addr, void* dst, std::size_t n) const;
  bool poke(int device, std::uint64_t addr, const void* src, std::size_t n);

  // Raises every device's stop signal, waits until every stream has drained, lowers them again.
  void stop_grids();

 private:
  struct Stream {
    int device = 0;
    unsigned flags = 0;
    StreamQueue queue;
  };
  struct Device;
  struct ThreadState {
    int device = 0;
    zg::cudaError_t last = zg::cudaSuccess;
  };

  // Call bookkeeping. enter() counts the call, applies faults, the driver and version checks,
  // the device's sticky error, and (with context) creates the device's context on first use.
  zg::cudaError_t enter(const char* fn, std::string_view subject, bool context);
  zg::cudaError_t enter_for(const char* fn, std::string_view subject, int device, bool context);
  zg::cudaError_t finish(zg::cudaError_t e);  // records last error; sticky on device
  zg::cudaError_t finish_on(int device, zg::cudaError_t e);
  zg::CUresult enter_cu(const char* fn, std::string_view subject);
  zg::nvmlReturn_t enter_nvml(const char* fn, std::string_view subject, zg::nvmlDevice_t device,
                              Device** out);
  ThreadState& thread_state();
  Device& current();
  void set_sticky(int device, zg::cudaError_t e, const std::string& why);
  zg::cudaError_t ensure_context(Device& d);
  void violation(const std::string& text);

  // Streams and ordering.
  std::shared_ptr<Stream> find_stream(zg::cudaStream_t s, int device, zg::cudaError_t* err);
  // Gate of the legacy default stream: fails loudly while a persistent grid runs, else waits
  // for the device's blocking streams to drain.
  zg::cudaError_t default_stream_gate(Device& d, const char* fn);
  // Runs `op` in the order of `stream` (nullptr: the default stream, after the gate).
  zg::cudaError_t run_ordered(Device& d, zg::cudaStream_t stream, const char* fn,
                              std::function<void()> op, bool background = false);
  void drain_device(Device& d);

  // Memory helpers (emulator_memory.cc).
  enum class Side { kHost, kDevice };
  zg::cudaError_t check_copy(const char* fn, void* dst, const void* src, zg::cudaMemcpyKind kind,
                             Side* dst_side, Side* src_side);
  // Executes a checked copy now; a bad device range makes the device's error sticky.
  void do_copy(int device, const char* fn, void* dst, Side dst_side, const void* src, Side src_side,
               size_t count);
  void do_memset(int device, const char* fn, std::uint64_t addr, int value, size_t count);
  zg::cudaError_t symbol_range(Device& d, const char* symbol, size_t count, size_t offset,
                               std::uint64_t* addr);
  zg::cudaError_t memcpy_common(const char* fn, void* dst, const void* src, size_t count,
                                zg::cudaMemcpyKind kind, zg::cudaStream_t stream, bool async);

  // Kernels (emulator_launch.cc).
  void run_kernel(int device, std::shared_ptr<const KernelDef> def, zg::dim3 grid, zg::dim3 block,
                  size_t shared, std::vector<std::vector<unsigned char>> args);
  int max_dynamic_shared(const Device& d, const KernelDef& k) const;

  void notify_state(int device);
  zg::cudaDeviceProp props_of(int device) const;

  const std::uint64_t serial_;
  std::atomic<bool> driver_initialised_{false};  // by cuInit or the first runtime call
  GpuConfig config_;
  const Module module_;
  AddressSpace memory_;
  FaultInjector faults_;
  std::vector<std::unique_ptr<Device>> devices_;

  mutable std::mutex mu_;  // guards everything below and the mutable fields of Device
  std::map<zg::cudaStream_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> retired_;  // destroyed while busy
  std::vector<std::string> violations_;
  int nvml_refs_ = 0;
  std::function<void(int, const DevicePersistentState&)> state_listener_;
};

}  // namespace simhost::gpu
