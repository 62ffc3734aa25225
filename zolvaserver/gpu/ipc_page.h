// The 4096-byte page shared by the service, the kernel driver and the GPU kernels (byte map in
// shared_layouts.h, namespace ipc). Host threads and the GPU write it without locks, each word
// having its own writers; this view reads and writes one naturally aligned word at a time,
// atomically, so no reader ever sees a torn word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zolvaserver/gpu/shared_layouts.h"

namespace zolva {

class IPCPage {
 public:
  IPCPage() = default;
  explicit IPCPage(void* host) : base_(static_cast<unsigned char*>(host)) {}
  explicit IPCPage(std::uint64_t host) : IPCPage(reinterpret_cast<void*>(host)) {}

  bool valid() const { return base_ != nullptr; }
  unsigned char* bytes() const { return base_; }

  // `off` must be a multiple of sizeof(T) and below the page size.
  template <class T>
  T load(std::size_t off) const {
    static_assert(std::is_integral_v<T>);
    return std::atomic_ref<T>(word<T>(off)).load(std::memory_order_acquire);
  }
  template <class T>
  void store(std::size_t off, T v) const {
    static_assert(std::is_integral_v<T>);
    std::atomic_ref<T>(word<T>(off)).store(v, std::memory_order_release);
  }

  std::uint64_t requested_version() const { return load<std::uint64_t>(ipc::kRequestedVersion); }
  std::uint64_t applied_version() const { return load<std::uint64_t>(ipc::kAppliedVersion); }

  // The service initialisation's state: all zero, no reported drive group.
  void reset() const {
    std::memset(base_, 0, ipc::kSize);
    store<std::int16_t>(ipc::kOpDg, -1);
  }

 private:
  template <class T>
  T& word(std::size_t off) const {
    return *reinterpret_cast<T*>(base_ + off);
  }
  unsigned char* base_ = nullptr;
};

}  // namespace zolva
