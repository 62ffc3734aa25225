/*
 * Implements the checked memory access of a kernel body and the signal that interrupts its sleeps.
 * Reads, writes, fills and the header's word operations go through with_range, which turns a
 * device address into a host pointer or throws DeviceFault. The context owns its arguments but
 * holds the definition, memory, symbols and stop signal by reference, so those must outlive it.
 */
#include "simhost/gpu/kernel_context.h"

#include <fmt/format.h>

namespace simhost::gpu {

using zolva::gpu::cudaErrorAssert;
using zolva::gpu::cudaErrorIllegalAddress;
using zolva::gpu::cudaErrorMisalignedAddress;

void StopSignal::raise() {
  {
    // wait_for tests the flag under this mutex. Without the lock, the store and notify could fall
    // between its test and its sleep, and the waiter would sleep its full time.
    std::lock_guard lock(mu_);
    raised_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void StopSignal::lower() {
  std::lock_guard lock(mu_);
  raised_.store(false, std::memory_order_release);
}

bool StopSignal::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // The predicate form returns the flag's state at the end, hence the negation: a full sleep gives
  // true, a raised signal false. Spurious wake-ups do not end the sleep.
  return !cv_.wait_for(lock, d, [&] { return raised_.load(std::memory_order_acquire); });
}

KernelContext::KernelContext(const KernelDef& def, int device, zolva::gpu::dim3 grid,
                             zolva::gpu::dim3 block, std::size_t dynamic_shared,
                             std::vector<std::vector<unsigned char>> args,
                             const AddressSpace& memory, const SymbolTable& symbols,
                             const StopSignal& stop)
    : def_(def),
      device_(device),
      grid_(grid),
      block_(block),
      dynamic_shared_(dynamic_shared),
      args_(std::move(args)),
      memory_(memory),
      symbols_(symbols),
      stop_(stop) {}

std::uint64_t KernelContext::symbol(std::string_view name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) trap(fmt::format("no device symbol {}", name));
  return it->second.addr;
}

std::uint64_t KernelContext::symbol_size(std::string_view name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) trap(fmt::format("no device symbol {}", name));
  return it->second.size;
}

void KernelContext::with_range(std::uint64_t addr, std::size_t n, bool write,
                               const std::function<void(void*)>& fn) const {
  // An empty range succeeds without translation, so its address is not checked and fn does not
  // run.
  if (n == 0) return;
  // Stays in scope until fn returns, so the translated pointer is used within the lifetime of the
  // access object.
  AddressSpace::Access access = memory_.access();
  void* p = access.translate(device_, addr, n, write);
  if (!p) {
    throw DeviceFault(cudaErrorIllegalAddress,
                      fmt::format("{} {:#x}+{} is not device memory of device {}",
                                  write ? "write to" : "read of", addr, n, device_));
  }
  fn(p);
}

void KernelContext::read(std::uint64_t addr, void* dst, std::size_t n) const {
  with_range(addr, n, false, [&](void* p) { std::memcpy(dst, p, n); });
}

void KernelContext::write(std::uint64_t addr, const void* src, std::size_t n) const {
  with_range(addr, n, true, [&](void* p) { std::memcpy(p, src, n); });
}

void KernelContext::fill(std::uint64_t addr, int byte, std::size_t n) const {
  with_range(addr, n, true, [&](void* p) { std::memset(p, byte, n); });
}

bool KernelContext::accessible(std::uint64_t addr, std::size_t n, bool for_write) const {
  // The access object ends with this statement, so the answer holds no claim on the range; a later
  // read or write translates the address again.
  return memory_.access().translate(device_, addr, n, for_write) != nullptr;
}

void KernelContext::trap(const std::string& why) const {
  throw DeviceFault(cudaErrorAssert, why);
}

void KernelContext::misaligned(std::uint64_t addr, std::size_t n) const {
  throw DeviceFault(cudaErrorMisalignedAddress,
                    fmt::format("{}-byte access at {:#x} is not aligned", n, addr));
}

}  // namespace simhost::gpu
