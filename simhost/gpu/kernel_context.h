// What a kernel body (the host implementation of device code) sees while it runs: its launch
// configuration and arguments, the device's memory through checked device addresses, the
// module's symbols, and the device's stop signal.
//
// A bad access throws DeviceFault; the emulator ends the grid and the device's context takes the
// sticky error (700 illegal address, 716 misaligned address, 710 device-side assert), as a real
// device would. Bodies must let DeviceFault pass (it is deliberately no std::exception).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "simhost/gpu/address_space.h"
#include "simhost/gpu/module.h"
#include "zolvaserver/gpu/runtime.h"

namespace simhost::gpu {

class DeviceFault {
 public:
  DeviceFault(zolva::gpu::cudaError_t error, std::string what)
      : error_(error), what_(std::move(what)) {}
  zolva::gpu::cudaError_t error() const { return error_; }
  const std::string& what() const { return what_; }

 private:
  zolva::gpu::cudaError_t error_;
  std::string what_;
};

// Raised when a device must stop its grids (reset, emulator shutdown, a sticky error).
class StopSignal {
 public:
  void raise();
  void lower();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Sleeps up to `d`; false (at once) when the signal is or gets raised.
  bool wait_for(std::chrono::milliseconds d) const;

 private:
  std::atomic<bool> raised_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

struct SymbolInstance {
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
};
using SymbolTable = std::map<std::string, SymbolInstance, std::less<>>;

class KernelContext {
 public:
  KernelContext(const KernelDef& def, int device, zolva::gpu::dim3 grid, zolva::gpu::dim3 block,
                std::size_t dynamic_shared, std::vector<std::vector<unsigned char>> args,
                const AddressSpace& memory, const SymbolTable& symbols, const StopSignal& stop);

  const std::string& name() const { return def_.name; }
  int device() const { return device_; }
  zolva::gpu::dim3 grid() const { return grid_; }
  zolva::gpu::dim3 block() const { return block_; }
  std::size_t dynamic_shared() const { return dynamic_shared_; }

  // Parameter i as T; sizeof(T) must be the parameter's size (a body bug: std::logic_error).
  template <class T>
  T arg(std::size_t i) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (i >= args_.size() || args_[i].size() != sizeof(T)) {
      throw std::logic_error(name() + ": parameter " + std::to_string(i) + " read with wrong size");
    }
    T v;
    std::memcpy(&v, args_[i].data(), sizeof(T));
    return v;
  }

  // Device address and size of a module symbol; an unknown name traps.
  std::uint64_t symbol(std::string_view name) const;
  std::uint64_t symbol_size(std::string_view name) const;

  void read(std::uint64_t addr, void* dst, std::size_t n) const;
  void write(std::uint64_t addr, const void* src, std::size_t n) const;
  void fill(std::uint64_t addr, int byte, std::size_t n) const;
  // true when [addr, addr + n) may be accessed (a probe: nothing faults).
  bool accessible(std::uint64_t addr, std::size_t n, bool for_write = false) const;

  // Single naturally aligned words, atomic (relaxed) against host threads and other grids.
  template <class T>
  T load(std::uint64_t addr) const {
    T v{};
    with_word<T>(addr, false,
                 [&](T& w) { v = std::atomic_ref<T>(w).load(std::memory_order_relaxed); });
    return v;
  }
  template <class T>
  void store(std::uint64_t addr, T v) const {
    with_word<T>(addr, true,
                 [&](T& w) { std::atomic_ref<T>(w).store(v, std::memory_order_relaxed); });
  }
  template <class T>
  T fetch_add(std::uint64_t addr, T v) const {
    T old{};
    with_word<T>(addr, true, [&](T& w) { old = std::atomic_ref<T>(w).fetch_add(v); });
    return old;
  }
  template <class T>
  bool compare_exchange(std::uint64_t addr, T& expected, T desired) const {
    bool ok = false;
    with_word<T>(addr, true, [&](T& w) {
      ok = std::atomic_ref<T>(w).compare_exchange_strong(expected, desired);
    });
    return ok;
  }

  // `count` consecutive naturally aligned words from addr: fn(i, std::atomic_ref<T>) for each,
  // under one translation of the whole range (each word atomic as with load and store).
  template <class T, class F>
  void for_each_word(std::uint64_t addr, std::size_t count, bool write, F&& fn) const {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    if (addr % sizeof(T) != 0) misaligned(addr, sizeof(T));
    with_range(addr, count * sizeof(T), write, [&](void* p) {
      T* words = static_cast<T*>(p);
      for (std::size_t i = 0; i < count; ++i) fn(i, std::atomic_ref<T>(words[i]));
    });
  }

  bool stop_requested() const { return stop_.raised(); }
  // Sleeps up to `d`; false when the device wants the grid to stop.
  bool sleep_for(std::chrono::milliseconds d) const { return stop_.wait_for(d); }

  // A device-side assertion: ends the grid with the sticky error 710.
  [[noreturn]] void trap(const std::string& why) const;

 private:
  void with_range(std::uint64_t addr, std::size_t n, bool write,
                  const std::function<void(void*)>& fn) const;
  template <class T>
  void with_word(std::uint64_t addr, bool write, const std::function<void(T&)>& fn) const {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    if (addr % sizeof(T) != 0) misaligned(addr, sizeof(T));
    with_range(addr, sizeof(T), write, [&](void* p) { fn(*static_cast<T*>(p)); });
  }
  [[noreturn]] void misaligned(std::uint64_t addr, std::size_t n) const;

  const KernelDef& def_;
  int device_;
  zolva::gpu::dim3 grid_, block_;
  std::size_t dynamic_shared_;
  std::vector<std::vector<unsigned char>> args_;
  const AddressSpace& memory_;
  const SymbolTable& symbols_;
  const StopSignal& stop_;
};

}  // namespace simhost::gpu
