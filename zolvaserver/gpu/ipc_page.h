// The 4096-byte page shared by the service, the kernel driver and the GPU kernels (byte map in
// shared_layouts.h, namespace ipc). Host threads and the GPU write it without locks, each word
// having its own writers; this view reads and writes one naturally aligned word at a time,
// atomically, so no reader ever sees a torn word.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zolvaserver/gpu/shared_layouts.h"

namespace zolva {

// The background operation the GPU reports (IPC 2704..2759): one group's at a time; while
// several groups have work the GPU turns the report from one to the next now and then.
struct BackgroundReport {
  std::int16_t dg = -1;  // the group whose operation is reported; negative: none
  std::uint64_t cur = 0;
  std::uint64_t end = 0;
  std::int32_t count = 0;                    // rebuilding instances, as the GPU wrote it
  std::array<std::uint8_t, 32> instances{};  // the first min(max(count, 0), 32) are read
};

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

  // One consistent reading of the report. The GPU turns the report to another group by
  // writing -1 to its group word, then that group's words, then the group id: a reading during
  // which the group word changed is torn and is made again; after a few torn readings in a row
  // it answers none, for the caller's next pass.
  BackgroundReport background_report() const {
    for (int attempt = 0; attempt < 8; ++attempt) {
      BackgroundReport r;
      r.dg = load<std::int16_t>(ipc::kOpDg);
      if (r.dg < 0) return r;
      r.cur = load<std::uint64_t>(ipc::kOpCurrent);
      r.end = load<std::uint64_t>(ipc::kOpEnd);
      r.count = load<std::int32_t>(ipc::kRebuildCount);
      const int listed = std::clamp(r.count, 0, static_cast<int>(r.instances.size()));
      for (int i = 0; i < listed; ++i)
        r.instances[i] = load<std::uint8_t>(ipc::kRebuildInstances + static_cast<std::size_t>(i));
      if (load<std::int16_t>(ipc::kOpDg) == r.dg) return r;
    }
    return BackgroundReport{};
  }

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
