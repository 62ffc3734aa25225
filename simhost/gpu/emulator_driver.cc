// The emulator's CUDA driver API calls: initialisation, devices, primary context, memory and
// pointer attributes.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/emulator_device.h"

namespace simhost::gpu {

using namespace zolva::gpu;

// Gate that the driver calls below pass first, except for cuInit, cuDriverGetVersion and
// cuDevicePrimaryCtxRelease, which do their own checks. The order decides which error wins: an
// injected fault comes first, then a missing driver, a missing cuInit, no devices, and last a
// sticky error left on the current device. Only after CUDA_SUCCESS may a caller use current().
CUresult Emulator::enter_cu(const char* fn, std::string_view subject) {
  if (auto injected = faults_.on_call(fn, subject)) {
    auto e = static_cast<CUresult>(*injected);
    // An injected error of the sticky kind also poisons the calling thread's device, so later
    // calls keep failing with it. Other injected errors fail this one call. With no devices there
    // is nothing to poison.
    if (cuda_error_is_sticky(e) && !devices_.empty()) {
      set_sticky(thread_state().device, static_cast<cudaError_t>(e), "");
    }
    return e;
  }
  if (!config_.driver) return CUDA_ERROR_NOT_INITIALIZED;
  if (!driver_initialised_.load()) return CUDA_ERROR_NOT_INITIALIZED;
  if (devices_.empty()) return CUDA_ERROR_NO_DEVICE;
  if (int s = current().sticky.load()) return static_cast<CUresult>(s);
  return CUDA_SUCCESS;
}

// Cannot use enter_cu, which refuses calls until the flag stored here is set. Calling it again
// just stores true once more.
CUresult Emulator::cuInit(unsigned flags) {
  if (auto injected = faults_.on_call("cuInit", {})) return static_cast<CUresult>(*injected);
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  if (!config_.driver || devices_.empty()) return CUDA_ERROR_NO_DEVICE;
  driver_initialised_.store(true);
  return CUDA_SUCCESS;
}

// Works before cuInit. Without a driver it still succeeds and reports version 0.
CUresult Emulator::cuDriverGetVersion(int* version) {
  if (auto injected = faults_.on_call("cuDriverGetVersion", {})) {
    return static_cast<CUresult>(*injected);
  }
  if (!version) return CUDA_ERROR_INVALID_VALUE;
  *version = config_.driver ? config_.driver_version : 0;
  return CUDA_SUCCESS;
}

CUresult Emulator::cuDeviceGetCount(int* count) {
  // An emulator without devices fails here with CUDA_ERROR_NO_DEVICE, so the caller gets no count
  // of 0.
  if (CUresult e = enter_cu("cuDeviceGetCount", {})) return e;
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  *count = device_count();
  return CUDA_SUCCESS;
}

CUresult Emulator::cuDeviceGet(CUdevice* device, int ordinal) {
  if (CUresult e = enter_cu("cuDeviceGet", {})) return e;
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  if (ordinal < 0 || ordinal >= device_count()) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult Emulator::cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice device) {
  if (CUresult e = enter_cu("cuDevicePrimaryCtxRetain", {})) return e;
  if (!ctx) return CUDA_ERROR_INVALID_VALUE;
  if (device < 0 || device >= device_count()) return CUDA_ERROR_INVALID_DEVICE;
  Device& d = *devices_[device];
  std::lock_guard lock(mu_);
  // Retaining only counts; it does not set d.context. Every retain of one device returns the same
  // handle, the address of its ctx_token.
  ++d.primary_refs;
  *ctx = reinterpret_cast<CUcontext>(&d.ctx_token);
  return CUDA_SUCCESS;
}

// Skips enter_cu, so a retained context can still be released while the device has a sticky error.
CUresult Emulator::cuDevicePrimaryCtxRelease(CUdevice device) {
  if (auto injected = faults_.on_call("cuDevicePrimaryCtxRelease", {})) {
    return static_cast<CUresult>(*injected);
  }
  if (!config_.driver) return CUDA_ERROR_NOT_INITIALIZED;
  if (device < 0 || device >= device_count()) return CUDA_ERROR_INVALID_DEVICE;
  Device& d = *devices_[device];
  std::lock_guard lock(mu_);
  // Keeps the count from going negative: after two retains, two releases succeed and a third
  // fails.
  if (d.primary_refs == 0) return CUDA_ERROR_INVALID_CONTEXT;
  --d.primary_refs;
  return CUDA_SUCCESS;
}

CUresult Emulator::cuMemAlloc(CUdeviceptr* device_ptr, size_t size) {
  if (CUresult e = enter_cu("cuMemAlloc", {})) return e;
  if (!device_ptr || size == 0) return CUDA_ERROR_INVALID_VALUE;
  Device& d = current();
  // The driver API needs a current context: the runtime's or a retained primary one.
  {
    std::lock_guard lock(mu_);
    if (!d.context && d.primary_refs == 0) return CUDA_ERROR_INVALID_CONTEXT;
  }
  // Every failure to make the context is reported as out of memory. The lock above is released
  // before this call.
  if (ensure_context(d) != cudaSuccess) return CUDA_ERROR_OUT_OF_MEMORY;
  std::uint64_t a = memory_.allocate(d.index, size, AllocKind::kMalloc);
  if (!a) return CUDA_ERROR_OUT_OF_MEMORY;
  *device_ptr = a;
  return CUDA_SUCCESS;
}

CUresult Emulator::cuMemFree(CUdeviceptr device_ptr) {
  if (CUresult e = enter_cu("cuMemFree", {})) return e;
  Device& d = current();
  // Waits for the blocking streams first, so work already queued there cannot touch freed memory.
  // While a persistent grid runs, the free is refused and the memory stays allocated.
  if (default_stream_gate(d, "cuMemFree") != cudaSuccess) return CUDA_ERROR_NOT_PERMITTED;
  if (!memory_.release(device_ptr, AllocKind::kMalloc)) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

CUresult Emulator::cuPointerGetAttribute(void* data, CUpointer_attribute attr, CUdeviceptr ptr) {
  if (CUresult e = enter_cu("cuPointerGetAttribute", {})) return e;
  if (!data) return CUDA_ERROR_INVALID_VALUE;
  // Tries device memory first, then the device address of mapped host memory, then a plain host
  // address. From here on exactly one of alloc and reg is set.
  std::optional<Allocation> alloc = memory_.find_allocation(ptr);
  std::optional<Registration> reg;
  if (!alloc) reg = memory_.find_mapped(ptr);
  if (!alloc && !reg) reg = memory_.find_registration(reinterpret_cast<const void*>(ptr));
  if (!alloc && !reg) return CUDA_ERROR_INVALID_VALUE;
  const int device = alloc ? alloc->device : reg->device;
  switch (attr) {
    case CU_POINTER_ATTRIBUTE_CONTEXT:
      *static_cast<CUcontext*>(data) = reinterpret_cast<CUcontext>(&devices_[device]->ctx_token);
      return CUDA_SUCCESS;
    case CU_POINTER_ATTRIBUTE_MEMORY_TYPE:
      *static_cast<unsigned*>(data) = alloc ? CU_MEMORYTYPE_DEVICE : CU_MEMORYTYPE_HOST;
      return CUDA_SUCCESS;
    case CU_POINTER_ATTRIBUTE_DEVICE_POINTER:
      if (alloc) {
        *static_cast<CUdeviceptr*>(data) = ptr;
      } else {
        // An address of 0 means the registration has no device mapping, so there is no device
        // pointer to give.
        if (!reg->addr) return CUDA_ERROR_INVALID_VALUE;
        // ptr may be either view of the registration, so its offset is taken from the matching
        // start. With host 0x7000, ptr 0x7010 gives reg->addr + 0x10; the mapped pointer reg->addr
        // + 0x10 gives itself.
        const std::uint64_t base =
            ptr >= kMappedHostBase ? reg->addr : reinterpret_cast<std::uint64_t>(reg->host);
        *static_cast<CUdeviceptr*>(data) = reg->addr + (ptr - base);
      }
      return CUDA_SUCCESS;
    case CU_POINTER_ATTRIBUTE_HOST_POINTER: {
      if (alloc) return CUDA_ERROR_INVALID_VALUE;
      const std::uint64_t host = reinterpret_cast<std::uint64_t>(reg->host);
      // The reverse translation: both reg->addr + 0x10 and host + 0x10 yield host + 0x10.
      const std::uint64_t off = ptr >= kMappedHostBase ? ptr - reg->addr : ptr - host;
      *static_cast<void**>(data) = reinterpret_cast<void*>(host + off);
      return CUDA_SUCCESS;
    }
    case CU_POINTER_ATTRIBUTE_P2P_TOKENS: {
      if (!alloc) return CUDA_ERROR_INVALID_VALUE;
      if (!devices_[device]->cfg.p2p_tokens) return CUDA_ERROR_NOT_SUPPORTED;
      auto* t = static_cast<CUDA_POINTER_ATTRIBUTE_P2P_TOKENS*>(data);
      // Built from the start of the allocation, not from ptr, so all pointers into one allocation
      // get the same token. A start of 0x230000 gives 0x5a00000000000023; on device 1 the second
      // token is 0x5a000001.
      t->p2pToken = 0x5a00000000000000ull | (alloc->addr >> 16);
      t->vaSpaceToken = 0x5a000000u | static_cast<unsigned>(device);
      return CUDA_SUCCESS;
    }
    case CU_POINTER_ATTRIBUTE_SYNC_MEMOPS:
      if (!alloc) return CUDA_ERROR_INVALID_VALUE;
      *static_cast<unsigned*>(data) = alloc->sync_memops ? 1 : 0;
      return CUDA_SUCCESS;
    case CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL:
      *static_cast<int*>(data) = device;
      return CUDA_SUCCESS;
  }
  return CUDA_ERROR_INVALID_VALUE;
}

CUresult Emulator::cuPointerSetAttribute(const void* value, CUpointer_attribute attr,
                                         CUdeviceptr ptr) {
  if (CUresult e = enter_cu("cuPointerSetAttribute", {})) return e;
  if (!value || attr != CU_POINTER_ATTRIBUTE_SYNC_MEMOPS) return CUDA_ERROR_INVALID_VALUE;
  std::optional<Allocation> alloc = memory_.find_allocation(ptr);
  // Registered host memory has no Allocation and is refused, as is device memory of another kind.
  if (!alloc || alloc->kind != AllocKind::kMalloc) return CUDA_ERROR_INVALID_VALUE;
  // Any non-zero value turns it on: setting 2 reads back as 1.
  memory_.set_sync_memops(ptr, *static_cast<const unsigned*>(value) != 0);
  return CUDA_SUCCESS;
}

}  // namespace simhost::gpu
