// Test helper of simhost/gpu (tests only): the two persistent grids of the service's module
// running on an IPC page in mapped host memory, launched as the GPU thread launches them; the
// test plays the service's side of the page.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/queue_kernels.h"
#include "simhost/gpu/testing/test_support.h"

namespace simhost::gpu::testing {

class RunningGrids {
 public:
  explicit RunningGrids(Emulator& emu) : emu_(emu), page_(4096) {
    using namespace zolva::gpu;
    EXPECT_EQ(emu_.cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(emu_.cudaSetDeviceFlags(cudaDeviceMapHost), cudaSuccess);
    EXPECT_EQ(emu_.cudaHostRegister(page_.get(), 4096, cudaHostRegisterMapped), cudaSuccess);
    void* dev = nullptr;
    EXPECT_EQ(emu_.cudaHostGetDevicePointer(&dev, page_.get(), 0), cudaSuccess);
    ipc_dev_ = reinterpret_cast<std::uint64_t>(dev);
    void* p = nullptr;
    EXPECT_EQ(emu_.cudaGetSymbolAddress(&p, "cc_event_nr"), cudaSuccess);
    nr_addr = reinterpret_cast<std::uint64_t>(p);
    EXPECT_EQ(emu_.cudaGetSymbolAddress(&p, "cc_event_list"), cudaSuccess);
    list_addr = reinterpret_cast<std::uint64_t>(p);
  }
  ~RunningGrids() {
    emu_.stop_grids();
    emu_.cudaHostUnregister(page_.get());
  }
  template <class T>
  T load(std::size_t off) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(page_.bytes() + off)).load();
  }
  template <class T>
  void store(std::size_t off, T v) {
    std::atomic_ref<T>(*reinterpret_cast<T*>(page_.bytes() + off)).store(v);
  }
  // Group 0 of the current table, then f78, f79, f80 and both grids (one primary block).
  void launch(const DgRecordView& group0) { launch(std::vector<DgRecordView>{group0}); }
  // Groups 0, 1, ... of the current table, then the kernels as above.
  void launch(const std::vector<DgRecordView>& groups) {
    using namespace zolva::gpu;
    for (std::size_t g = 0; g < groups.size() && g < 4; ++g)
      std::memcpy(page_.bytes() + DgRecordView::kBytes * g, groups[g].b, sizeof groups[g].b);
    store<std::uint32_t>(3800, 1);
    store<std::int16_t>(2752, -1);
    std::uint64_t ipc = ipc_dev_;
    int cpus = 8, slots = 4, blocks = 1;
    void* a78[] = {&ipc, &cpus};
    void* a79[] = {&slots, &blocks};
    ASSERT_EQ(emu_.cudaLaunchKernel("f78", {}, {}, a78, 0, nullptr), cudaSuccess);
    ASSERT_EQ(emu_.cudaLaunchKernel("f79", {}, {}, a79, 0, nullptr), cudaSuccess);
    ASSERT_EQ(emu_.cudaLaunchKernel("f80", {}, {}, nullptr, 0, nullptr), cudaSuccess);
    ASSERT_EQ(emu_.cudaStreamCreate(&s1_), cudaSuccess);
    ASSERT_EQ(emu_.cudaStreamCreate(&s2_), cudaSuccess);
    void* amain[] = {&slots};
    void* ak2[] = {&cpus};
    ASSERT_EQ(emu_.cudaLaunchKernel("gpu_nvme_main", {1, 1, 1}, {192, 1, 1}, amain, 0, s1_),
              cudaSuccess);
    ASSERT_EQ(emu_.cudaLaunchKernel("gpu_k2", {4, 1, 1}, {1024, 1, 1}, ak2, 0, s2_), cudaSuccess);
  }
  std::uint32_t device_nr() {
    std::uint32_t n = 0;
    EXPECT_TRUE(emu_.peek(0, nr_addr, &n, 4));
    return n;
  }
  // The consistency-check manager's step: when entries wait, take them, zero the count, lower
  // the mark.
  std::vector<std::uint64_t> take_events() {
    std::vector<std::uint64_t> out;
    if (load<std::uint16_t>(2754) == 0) return out;
    const std::uint32_t n = device_nr();
    out.resize(n);
    EXPECT_TRUE(emu_.peek(0, list_addr, out.data(), 8ull * n));
    const std::uint32_t zero = 0;
    EXPECT_TRUE(emu_.poke(0, nr_addr, &zero, 4));
    store<std::uint16_t>(2754, 0);
    return out;
  }
  // Takes entries until group 0's operation reached its end (or `limit` passed).
  std::vector<std::uint64_t> follow(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    std::vector<std::uint64_t> all;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (std::uint64_t e : take_events()) all.push_back(e);
      if (load<std::int16_t>(2752) == 0 && load<std::uint64_t>(2736) == load<std::uint64_t>(2744) &&
          load<std::uint16_t>(2754) == 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return all;
  }
  // Waits (briefly) for a condition that the grids make true.
  template <class F>
  static bool eventually(F f) {
    for (int i = 0; i < 3000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
  }

  std::uint64_t nr_addr = 0, list_addr = 0;

 private:
  Emulator& emu_;
  PageBuffer page_;
  std::uint64_t ipc_dev_ = 0;
  zolva::gpu::cudaStream_t s1_ = nullptr, s2_ = nullptr;
};

// A drive-group record: mode, members (all online, instances 0..), size in blocks, policy,
// resume position, zero-init.
inline DgRecordView dg_record(unsigned mode, unsigned members, std::uint64_t blocks,
                              unsigned policy = 0, std::uint64_t resume = 0,
                              bool zero_init = false) {
  DgRecordView r{};
  r.b[0] = static_cast<unsigned char>(mode);
  r.b[2] = 2;  // optimal
  r.b[4] = static_cast<unsigned char>(members);
  r.b[5] = static_cast<unsigned char>(policy);
  r.b[7] = zero_init ? 1 : 0;
  for (int i = 0; i < 8; ++i) {
    r.b[16 + i] = static_cast<unsigned char>(blocks >> (8 * i));
    r.b[24 + i] = static_cast<unsigned char>(resume >> (8 * i));
  }
  for (unsigned i = 0; i < members; ++i) {
    r.b[32 + 8 * i] = static_cast<unsigned char>(i);
    r.b[33 + 8 * i] = 1;  // online
  }
  return r;
}

}  // namespace simhost::gpu::testing
