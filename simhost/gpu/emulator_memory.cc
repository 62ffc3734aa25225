// The emulator's memory calls: host registration, device memory, copies, memset, symbols.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/emulator_device.h"

namespace simhost::gpu {

using namespace zolva::gpu;

namespace {

// Carries out the emulated runtime's memory calls against a simulated device address space. Each
// public call first goes through enter, whose error ends it at once; later failures leave through
// finish or finish_on. Memsets and copies become closures for run_ordered, and device addresses
// are translated to host pointers when the closure runs, so a bad one turns into a sticky device
// error instead of an argument error. Symbol copies resolve a name to an address and then take the
// same path as plain copies. The device flags and the symbol table are read under mu_.
std::uint64_t addr_of(const void* p) {
  return reinterpret_cast<std::uint64_t>(p);
}

const char* side_name(bool device) {
  return device ? "device" : "host";
}

// Needs both pointers aligned for T and n a multiple of sizeof(T), because the division would drop
// a remainder; device_copy tests both before it calls this. Relaxed order keeps each word whole
// but promises another thread no order between words.
template <class T>
void copy_atomic(void* to, const void* from, size_t n) {
  auto* d = static_cast<T*>(to);
  // atomic_ref is used here on a non-const T even for a load, hence the const_cast; the source is
  // still only read.
  auto* s = static_cast<T*>(const_cast<void*>(from));
  for (size_t i = 0; i < n / sizeof(T); ++i) {
    std::atomic_ref<T>(d[i]).store(std::atomic_ref<T>(s[i]).load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
  }
}

// Like a copy engine: naturally aligned words move whole, so a word that a running kernel
// updates is never seen half old, half new. Other copies are plain byte copies.
void device_copy(void* to, const void* from, size_t n) {
  // OR-ing the addresses merges their low bits, so one test covers both sides: 0x1008 and 0x2004
  // give 0x300c, which fails the test for 8 but passes the one for 4.
  const auto a = reinterpret_cast<std::uintptr_t>(to) | reinterpret_cast<std::uintptr_t>(from);
  // The length counts too: 12 bytes between 8-aligned addresses fail here and move as three 32-bit
  // words.
  if (a % 8 == 0 && n % 8 == 0) return copy_atomic<std::uint64_t>(to, from, n);
  if (a % 4 == 0 && n % 4 == 0) return copy_atomic<std::uint32_t>(to, from, n);
  // Holds for a single 16-bit word only; 6 bytes at addresses aligned to 2 go to memmove.
  if (a % 2 == 0 && n == 2) return copy_atomic<std::uint16_t>(to, from, n);
  std::memmove(to, from, n);
}

}  // namespace

// ---- Mapped host memory ----------------------------------------------------------------------

cudaError_t Emulator::cudaHostRegister(void* ptr, size_t size, unsigned flags) {
  if (cudaError_t e = enter("cudaHostRegister", {}, true)) return e;
  // Any bit outside the four known flags refuses the call before memory_ is touched.
  if (flags & ~(cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory |
                cudaHostRegisterReadOnly)) {
    return finish(cudaErrorInvalidValue);
  }
  // Tested before register_host so that the mix-up is recorded as a violation and not just
  // returned as an error code.
  if (in_device_windows(addr_of(ptr))) {
    violation(
        fmt::format("cudaHostRegister: {:#x} is a device address, not host memory", addr_of(ptr)));
    return finish(cudaErrorInvalidValue);
  }
  // The registration is tied to the current device; cudaHostGetDevicePointer later compares that
  // index unless the range is portable.
  switch (memory_.register_host(current().index, ptr, size, flags)) {
    case RegisterResult::kOk:
      return cudaSuccess;
    case RegisterResult::kOverlap:
      spdlog::debug("simhost gpu: cudaHostRegister {}~{}: overlaps a registered range", ptr, size);
      return finish(cudaErrorHostMemoryAlreadyRegistered);
    case RegisterResult::kBadArgument:
      spdlog::debug("simhost gpu: cudaHostRegister {}~{}: not page-aligned or empty", ptr, size);
      return finish(cudaErrorInvalidValue);
    case RegisterResult::kNotMapped:
      spdlog::debug("simhost gpu: cudaHostRegister {}~{}: not mapped memory", ptr, size);
      return finish(cudaErrorInvalidValue);
  }
  // Reached only if register_host returns a value outside the four cases, since each of them
  // returns.
  return finish(cudaErrorUnknown);
}

cudaError_t Emulator::cudaHostUnregister(void* ptr) {
  if (cudaError_t e = enter("cudaHostUnregister", {}, true)) return e;
  if (!ptr) return finish(cudaErrorInvalidValue);
  if (!memory_.unregister_host(ptr)) return finish(cudaErrorHostMemoryNotRegistered);
  return cudaSuccess;
}

// Gives an address only if the device has the map-host flag, the range was registered as mapped,
// and it belongs to the current device or is portable.
cudaError_t Emulator::cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned flags) {
  if (cudaError_t e = enter("cudaHostGetDevicePointer", {}, true)) return e;
  if (!device_ptr || !host_ptr || flags != 0) return finish(cudaErrorInvalidValue);
  Device& d = current();
  {
    // The scope releases mu_ before the registration lookup. The error return inside it calls
    // finish with mu_ still held, so finish must not take that lock.
    std::lock_guard lock(mu_);
    if (!(d.flags & cudaDeviceMapHost)) {
      spdlog::debug("simhost gpu: cudaHostGetDevicePointer without cudaDeviceMapHost");
      return finish(cudaErrorInvalidValue);
    }
  }
  // host_ptr may lie inside the range. Its offset from the start is carried over, so 100 bytes
  // into the host range gives r->addr + 100.
  std::optional<Registration> r = memory_.find_registration(host_ptr);
  if (!r || !(r->flags & cudaHostRegisterMapped) ||
      (r->device != d.index && !(r->flags & cudaHostRegisterPortable))) {
    return finish(cudaErrorInvalidValue);
  }
  *device_ptr = reinterpret_cast<void*>(r->addr + (addr_of(host_ptr) - addr_of(r->host)));
  return cudaSuccess;
}

cudaError_t Emulator::cudaHostGetFlags(unsigned* flags, void* host_ptr) {
  if (cudaError_t e = enter("cudaHostGetFlags", {}, true)) return e;
  if (!flags || !host_ptr) return finish(cudaErrorInvalidValue);
  std::optional<Registration> r = memory_.find_registration(host_ptr);
  if (!r) return finish(cudaErrorInvalidValue);
  *flags = r->flags;
  return cudaSuccess;
}

// ---- Device memory ---------------------------------------------------------------------------

cudaError_t Emulator::cudaMalloc(void** device_ptr, size_t size) {
  if (cudaError_t e = enter("cudaMalloc", {}, true)) return e;
  if (!device_ptr) return finish(cudaErrorInvalidValue);
  *device_ptr = nullptr;
  // The result is already null here, so a zero-byte request succeeds with a null pointer, and a
  // failed allocation below leaves null as well.
  if (size == 0) return cudaSuccess;
  // An address of 0 means failure. The kMalloc tag has to match the one cudaFree passes to
  // release.
  std::uint64_t a = memory_.allocate(current().index, size, AllocKind::kMalloc);
  if (!a) return finish(cudaErrorMemoryAllocation);
  *device_ptr = reinterpret_cast<void*>(a);
  return cudaSuccess;
}

cudaError_t Emulator::cudaFree(void* device_ptr) {
  if (cudaError_t e = enter("cudaFree", {}, true)) return e;
  // Freeing null succeeds without waiting for the device.
  if (!device_ptr) return cudaSuccess;
  Device& d = current();
  // Freeing waits for the device to be idle.
  if (cudaError_t e = default_stream_gate(d, "cudaFree")) return finish(e);
  // Comes after the gate so that work queued earlier does not lose memory it still uses. The kind
  // must match too, which is why the address of a symbol is refused.
  if (!memory_.release(addr_of(device_ptr), AllocKind::kMalloc)) {
    spdlog::debug("simhost gpu: cudaFree {:#x}: not an allocation", addr_of(device_ptr));
    return finish(cudaErrorInvalidValue);
  }
  return finish_on(d.index, cudaSuccess);
}

void Emulator::do_memset(int device, const char* fn, std::uint64_t addr, int value, size_t count) {
  {
    // The access object must live until memset is done, because the translated pointer is used
    // under it. The last argument of translate is true for a range to be written and false for one
    // to be read.
    AddressSpace::Access a = memory_.access();
    if (void* p = a.translate(device, addr, count, true)) {
      std::memset(p, value, count);
      return;
    }
  }
  // Reached only when the translation gave null, and after the access object is gone. The function
  // returns nothing, so the sticky error is how the failure gets out.
  set_sticky(
      device, cudaErrorIllegalAddress,
      fmt::format("{}: {:#x}+{} is not device memory of device {}", fn, addr, count, device));
}

cudaError_t Emulator::cudaMemset(void* device_ptr, int value, size_t count) {
  if (cudaError_t e = enter("cudaMemset", {}, true)) return e;
  // A zero count succeeds before the address is looked at, so even a bad pointer passes.
  if (count == 0) return cudaSuccess;
  Device& d = current();
  const int dev = d.index;
  const std::uint64_t a = addr_of(device_ptr);
  // The plain call is ordered work too, on the null stream.
  cudaError_t e = run_ordered(d, nullptr, "cudaMemset",
                              [=, this] { do_memset(dev, "cudaMemset", a, value, count); });
  return finish_on(dev, e);
}

cudaError_t Emulator::cudaMemsetAsync(void* device_ptr, int value, size_t count,
                                      cudaStream_t stream) {
  if (cudaError_t e = enter("cudaMemsetAsync", {}, true)) return e;
  if (count == 0) return cudaSuccess;
  Device& d = current();
  const int dev = d.index;
  const std::uint64_t a = addr_of(device_ptr);
  // The closure captures by value and so does not depend on this call's locals if it runs after
  // the return.
  cudaError_t e = run_ordered(d, stream, "cudaMemsetAsync",
                              [=, this] { do_memset(dev, "cudaMemsetAsync", a, value, count); });
  return finish_on(dev, e);
}

// ---- Copies ----------------------------------------------------------------------------------

cudaError_t Emulator::check_copy(const char* fn, void* dst, const void* src, cudaMemcpyKind kind,
                                 Side* dst_side, Side* src_side) {
  // These say how each side is to be treated, as claimed by the kind or, for the default kind, as
  // found from the address.
  bool dst_dev, src_dev;
  switch (kind) {
    case cudaMemcpyHostToHost:
      dst_dev = src_dev = false;
      break;
    case cudaMemcpyHostToDevice:
      dst_dev = true, src_dev = false;
      break;
    case cudaMemcpyDeviceToHost:
      dst_dev = false, src_dev = true;
      break;
    case cudaMemcpyDeviceToDevice:
      dst_dev = src_dev = true;
      break;
    // An address outside the device windows counts as host memory. A destination inside them with
    // a source on the stack becomes a host-to-device copy.
    case cudaMemcpyDefault:
      dst_dev = in_device_windows(addr_of(dst));
      src_dev = in_device_windows(addr_of(src));
      break;
    default:
      return cudaErrorInvalidMemcpyDirection;
  }
  // Comes after the switch, so an unknown kind is reported as a bad direction even when a pointer
  // is null.
  if (!dst || !src) return cudaErrorInvalidValue;
  // A device address where host memory is expected would fault the host; say so plainly.
  for (auto [p, dev, what] : {std::tuple{addr_of(dst), dst_dev, "destination"},
                              std::tuple{addr_of(src), src_dev, "source"}}) {
    // Catches one direction of the mix-up. A host address claimed as device memory passes here and
    // fails in do_copy's translation, as a sticky error. The default kind cannot fail this test,
    // since it took dev from the same window check.
    if (!dev && in_device_windows(p)) {
      violation(
          fmt::format("{}: {} {:#x} is a device address but the copy takes it as host "
                      "memory (kind {})",
                      fn, what, p, static_cast<int>(kind)));
      return cudaErrorInvalidValue;
    }
  }
  *dst_side = dst_dev ? Side::kDevice : Side::kHost;
  *src_side = src_dev ? Side::kDevice : Side::kHost;
  return cudaSuccess;
}

void Emulator::do_copy(int device, const char* fn, void* dst, Side dst_side, const void* src,
                       Side src_side, size_t count) {
  // Filled while the access object is held but used after it is gone, so set_sticky runs without
  // it.
  std::string bad;
  {
    AddressSpace::Access a = memory_.access();
    void* to = dst;
    const void* from = src;
    // A host side keeps its pointer as it is. check_copy has refused null pointers, so a null
    // after these two lines means a failed translation.
    if (dst_side == Side::kDevice) to = a.translate(device, addr_of(dst), count, true);
    if (src_side == Side::kDevice) from = a.translate(device, addr_of(src), count, false);
    if (to && from) {
      device_copy(to, from, count);
      return;
    }
    // If both sides fail, the destination is the one named.
    const bool dst_bad = !to;
    bad = fmt::format("{}: {} {} {:#x}+{} is not device memory of device {}", fn,
                      dst_bad ? "destination" : "source", side_name(true),
                      addr_of(dst_bad ? dst : src), count, device);
  }
  set_sticky(device, cudaErrorIllegalAddress, bad);
}

cudaError_t Emulator::memcpy_common(const char* fn, void* dst, const void* src, size_t count,
                                    cudaMemcpyKind kind, cudaStream_t stream, bool async) {
  Side ds, ss;
  // Runs at call time even for an asynchronous copy, so a wrong direction is returned at once. ds
  // and ss are set only on success.
  if (cudaError_t e = check_copy(fn, dst, src, kind, &ds, &ss)) return finish(e);
  // Stands after the check, so a zero-byte copy with a bad direction or a null pointer still
  // fails, unlike a zero-byte memset.
  if (count == 0) return cudaSuccess;
  Device& d = current();
  const int dev = d.index;
  // fn is captured as a bare pointer and must outlive the queued work; the callers here pass
  // string literals.
  auto op = [=, this] { do_copy(dev, fn, dst, ds, src, ss, count); };
  // With async false the stream argument is ignored and the null stream is used.
  cudaError_t e = run_ordered(d, async ? stream : nullptr, fn, op);
  return finish_on(dev, e);
}

cudaError_t Emulator::cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  if (cudaError_t e = enter("cudaMemcpy", {}, true)) return e;
  return memcpy_common("cudaMemcpy", dst, src, count, kind, nullptr, false);
}

cudaError_t Emulator::cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                                      cudaStream_t stream) {
  if (cudaError_t e = enter("cudaMemcpyAsync", {}, true)) return e;
  return memcpy_common("cudaMemcpyAsync", dst, src, count, kind, stream, true);
}

// ---- Symbols ---------------------------------------------------------------------------------

cudaError_t Emulator::symbol_range(Device& d, const char* symbol, size_t count, size_t offset,
                                   std::uint64_t* addr) {
  if (!symbol) return cudaErrorInvalidSymbol;
  std::lock_guard lock(mu_);
  auto it = d.symbols.find(std::string_view(symbol));
  if (it == d.symbols.end()) return cudaErrorInvalidSymbol;
  // Subtracting avoids the wrap that offset + count could have, and the first test keeps the
  // subtraction from going below zero. With size 331776, offset 331649 and count 128, only 127
  // bytes remain and the call is refused.
  if (offset > it->second.size || count > it->second.size - offset) return cudaErrorInvalidValue;
  *addr = it->second.addr + offset;
  return cudaSuccess;
}

cudaError_t Emulator::cudaGetSymbolAddress(void** device_ptr, const char* symbol) {
  // A null name is replaced for enter only; symbol_range gets the original and answers with an
  // invalid-symbol error.
  if (cudaError_t e = enter("cudaGetSymbolAddress", symbol ? symbol : "", true)) return e;
  if (!device_ptr) return finish(cudaErrorInvalidValue);
  std::uint64_t a = 0;
  // Count and offset 0 fit a symbol of any size, so this is purely a name lookup.
  if (cudaError_t e = symbol_range(current(), symbol, 0, 0, &a)) return finish(e);
  *device_ptr = reinterpret_cast<void*>(a);
  return cudaSuccess;
}

cudaError_t Emulator::cudaGetSymbolSize(size_t* size, const char* symbol) {
  if (cudaError_t e = enter("cudaGetSymbolSize", symbol ? symbol : "", true)) return e;
  if (!size) return finish(cudaErrorInvalidValue);
  std::uint64_t a = 0;
  // Checks that the name exists, since the find below is dereferenced without a test; the address
  // is dropped. symbol_range takes mu_ itself and therefore runs before the lock here.
  if (cudaError_t e = symbol_range(current(), symbol, 0, 0, &a)) return finish(e);
  std::lock_guard lock(mu_);
  *size = current().symbols.find(std::string_view(symbol))->second.size;
  return cudaSuccess;
}

namespace {
// Copies to a symbol read host or device memory; copies from one write host or device memory.
bool to_symbol_kind_ok(cudaMemcpyKind k) {
  // The symbol is the destination and lives on the device, so kinds with a host destination are
  // refused.
  return k == cudaMemcpyHostToDevice || k == cudaMemcpyDeviceToDevice || k == cudaMemcpyDefault;
}
bool from_symbol_kind_ok(cudaMemcpyKind k) {
  return k == cudaMemcpyDeviceToHost || k == cudaMemcpyDeviceToDevice || k == cudaMemcpyDefault;
}
}  // namespace

cudaError_t Emulator::cudaMemcpyToSymbol(const char* symbol, const void* src, size_t count,
                                         size_t offset, cudaMemcpyKind kind) {
  const char* fn = "cudaMemcpyToSymbol";
  if (cudaError_t e = enter(fn, symbol ? symbol : "", true)) return e;
  // Tested before the lookup, so a wrong kind is reported ahead of an unknown name.
  if (!to_symbol_kind_ok(kind)) return finish(cudaErrorInvalidMemcpyDirection);
  std::uint64_t a = 0;
  if (cudaError_t e = symbol_range(current(), symbol, count, offset, &a)) return finish(e);
  return memcpy_common(fn, reinterpret_cast<void*>(a), src, count, kind, nullptr, false);
}

cudaError_t Emulator::cudaMemcpyFromSymbol(void* dst, const char* symbol, size_t count,
                                           size_t offset, cudaMemcpyKind kind) {
  const char* fn = "cudaMemcpyFromSymbol";
  if (cudaError_t e = enter(fn, symbol ? symbol : "", true)) return e;
  if (!from_symbol_kind_ok(kind)) return finish(cudaErrorInvalidMemcpyDirection);
  std::uint64_t a = 0;
  // The bounds belong to the symbol, so they are checked here; do_copy's translation only knows
  // the device address space.
  if (cudaError_t e = symbol_range(current(), symbol, count, offset, &a)) return finish(e);
  return memcpy_common(fn, dst, reinterpret_cast<void*>(a), count, kind, nullptr, false);
}

cudaError_t Emulator::cudaMemcpyToSymbolAsync(const char* symbol, const void* src, size_t count,
                                              size_t offset, cudaMemcpyKind kind,
                                              cudaStream_t stream) {
  const char* fn = "cudaMemcpyToSymbolAsync";
  if (cudaError_t e = enter(fn, symbol ? symbol : "", true)) return e;
  if (!to_symbol_kind_ok(kind)) return finish(cudaErrorInvalidMemcpyDirection);
  std::uint64_t a = 0;
  // Name and bounds are settled at call time, and the queued copy carries just the resulting
  // address.
  if (cudaError_t e = symbol_range(current(), symbol, count, offset, &a)) return finish(e);
  return memcpy_common(fn, reinterpret_cast<void*>(a), src, count, kind, stream, true);
}

cudaError_t Emulator::cudaMemcpyFromSymbolAsync(void* dst, const char* symbol, size_t count,
                                                size_t offset, cudaMemcpyKind kind,
                                                cudaStream_t stream) {
  const char* fn = "cudaMemcpyFromSymbolAsync";
  if (cudaError_t e = enter(fn, symbol ? symbol : "", true)) return e;
  if (!from_symbol_kind_ok(kind)) return finish(cudaErrorInvalidMemcpyDirection);
  std::uint64_t a = 0;
  if (cudaError_t e = symbol_range(current(), symbol, count, offset, &a)) return finish(e);
  return memcpy_common(fn, dst, reinterpret_cast<void*>(a), count, kind, stream, true);
}

}  // namespace simhost::gpu
