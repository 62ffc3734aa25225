// Streams, launch checks, persistent grids and their stop, kernel faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/testing/test_support.h"

namespace simhost::gpu {
namespace {

using namespace zolva::gpu;
using namespace std::chrono_literals;

// A module of test kernels:
// - store(u64 addr, u32 value): writes value at addr;
// - spin(u64 flag): persistent; returns once the u32 at flag is non-zero (or the device stops);
// - forever(): persistent; returns only when the device stops it;
// - wide(): no parameters, at most 256 threads per block, 1 KiB static shared memory.
Module test_module() {
  Module m;
  m.add_symbol("counter", 8);
  KernelDef store;
  store.name = "store";
  store.params = {8, 4};
  store.body = [](KernelContext& k) {
    k.store<std::uint32_t>(k.arg<std::uint64_t>(0), k.arg<std::uint32_t>(1));
  };
  m.add_kernel(store);
  KernelDef spin;
  spin.name = "spin";
  spin.params = {8};
  spin.persistent = true;
  spin.static_shared = 2048;
  spin.body = [](KernelContext& k) {
    const std::uint64_t flag = k.arg<std::uint64_t>(0);
    k.fetch_add<std::uint64_t>(k.symbol("counter"), 1);
    while (k.load<std::uint32_t>(flag) == 0) {
      if (!k.sleep_for(1ms)) return;
    }
  };
  m.add_kernel(spin);
  KernelDef forever;
  forever.name = "forever";
  forever.persistent = true;
  forever.body = [](KernelContext& k) {
    while (k.sleep_for(50ms)) {
    }
  };
  m.add_kernel(forever);
  KernelDef wide;
  wide.name = "wide";
  wide.max_threads_per_block = 256;
  wide.static_shared = 1024;
  wide.body = [](KernelContext&) {};
  m.add_kernel(wide);
  return m;
}

// Waits (briefly) for a condition that another thread makes true.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() : emu_(testing::small_config(), test_module()) {
    EXPECT_EQ(emu_.cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(emu_.cudaSetDeviceFlags(cudaDeviceMapHost), cudaSuccess);
  }
  void* alloc(size_t n) {
    void* p = nullptr;
    EXPECT_EQ(emu_.cudaMalloc(&p, n), cudaSuccess);
    return p;
  }
  Emulator emu_;
};

TEST_F(LaunchTest, KernelWritesThroughItsArguments) {
  void* d = alloc(16);
  std::uint64_t addr = reinterpret_cast<std::uint64_t>(d) + 4;
  std::uint32_t value = 0xfeedbeef;
  void* args[] = {&addr, &value};
  ASSERT_EQ(emu_.cudaLaunchKernel("store", dim3(1), dim3(1), args, 0, nullptr), cudaSuccess);
  std::uint32_t back = 0;
  ASSERT_EQ(emu_.cudaMemcpy(&back, reinterpret_cast<void*>(addr), 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(back, value);
}

TEST_F(LaunchTest, LaunchChecks) {
  cudaStream_t s;
  ASSERT_EQ(emu_.cudaStreamCreate(&s), cudaSuccess);
  struct Case {
    const char* kernel;
    dim3 grid, block;
    size_t shared;
    cudaError_t want;
  } cases[] = {
      {"wide", dim3(4), dim3(256), 0, cudaSuccess},
      {"wide", dim3(0), dim3(1), 0, cudaErrorInvalidConfiguration},
      {"wide", dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
      {"wide", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {"wide", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {"wide", dim3(1), dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration},
      {"wide", dim3(1), dim3(512), 0, cudaErrorLaunchOutOfResources},  // kernel allows 256
      {"wide", dim3(1), dim3(1), 48 * 1024 - 1024, cudaSuccess},       // 48 KiB with the static
      {"wide", dim3(1), dim3(1), 48 * 1024 - 1023, cudaErrorInvalidValue},
      {"nope", dim3(1), dim3(1), 0, cudaErrorInvalidDeviceFunction},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(emu_.cudaLaunchKernel(c.kernel, c.grid, c.block, nullptr, c.shared, s), c.want)
        << c.kernel << " (" << c.grid.x << "," << c.grid.y << "," << c.grid.z << ") x ("
        << c.block.x << "," << c.block.y << "," << c.block.z << ") shared " << c.shared;
  }
  EXPECT_EQ(emu_.cudaGetLastError(), cudaErrorInvalidDeviceFunction);  // the last failure
  // A kernel with parameters needs them; an unknown stream is refused.
  EXPECT_EQ(emu_.cudaLaunchKernel("store", dim3(1), dim3(1), nullptr, 0, s), cudaErrorInvalidValue);
  EXPECT_EQ(emu_.cudaLaunchKernel("wide", dim3(1), dim3(1), nullptr, 0,
                                  reinterpret_cast<cudaStream_t>(0x1234)),
            cudaErrorInvalidResourceHandle);
  EXPECT_EQ(emu_.cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(emu_.cudaLaunchKernel("wide", dim3(1), dim3(1), nullptr, 0, s),
            cudaErrorInvalidResourceHandle);
}

TEST_F(LaunchTest, DynamicSharedMemoryFollowsTheAttribute) {
  cudaFuncAttributes a;
  ASSERT_EQ(emu_.cudaFuncGetAttributes(&a, "wide"), cudaSuccess);
  EXPECT_EQ(a.sharedSizeBytes, 1024u);
  EXPECT_EQ(a.maxThreadsPerBlock, 256);
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 48 * 1024 - 1024);
  EXPECT_EQ(a.preferredShmemCarveout, -1);
  // The opt-in limit of 8.6 is 101376 bytes per block, static shared memory included.
  EXPECT_EQ(
      emu_.cudaFuncSetAttribute("wide", cudaFuncAttributeMaxDynamicSharedMemorySize, 101376 - 1023),
      cudaErrorInvalidValue);
  ASSERT_EQ(emu_.cudaFuncSetAttribute("wide", cudaFuncAttributeMaxDynamicSharedMemorySize, 65536),
            cudaSuccess);
  ASSERT_EQ(emu_.cudaFuncGetAttributes(&a, "wide"), cudaSuccess);
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 65536);
  EXPECT_EQ(emu_.cudaLaunchKernel("wide", dim3(1), dim3(1), nullptr, 65536, nullptr), cudaSuccess);
  EXPECT_EQ(emu_.cudaLaunchKernel("wide", dim3(1), dim3(1), nullptr, 65537, nullptr),
            cudaErrorInvalidValue);
  // Lowering it again lowers the launch limit.
  ASSERT_EQ(emu_.cudaFuncSetAttribute("wide", cudaFuncAttributeMaxDynamicSharedMemorySize, 100),
            cudaSuccess);
  EXPECT_EQ(emu_.cudaLaunchKernel("wide", dim3(1), dim3(1), nullptr, 101, nullptr),
            cudaErrorInvalidValue);
  EXPECT_EQ(emu_.cudaFuncSetAttribute("wide", cudaFuncAttributePreferredSharedMemoryCarveout, 101),
            cudaErrorInvalidValue);
  EXPECT_EQ(emu_.cudaFuncGetAttributes(&a, "nope"), cudaErrorInvalidDeviceFunction);
}

TEST_F(LaunchTest, PersistentGridRunsOnItsOwnThreadUntilItEnds) {
  testing::PageBuffer flag_page(4096);
  ASSERT_EQ(emu_.cudaHostRegister(flag_page.get(), 4096, cudaHostRegisterMapped), cudaSuccess);
  void* flag_dev = nullptr;
  ASSERT_EQ(emu_.cudaHostGetDevicePointer(&flag_dev, flag_page.get(), 0), cudaSuccess);
  cudaStream_t s1, s2;
  ASSERT_EQ(emu_.cudaStreamCreate(&s1), cudaSuccess);
  ASSERT_EQ(emu_.cudaStreamCreate(&s2), cudaSuccess);
  std::uint64_t flag = reinterpret_cast<std::uint64_t>(flag_dev);
  void* args[] = {&flag};
  ASSERT_EQ(emu_.cudaLaunchKernel("spin", dim3(16), dim3(192), args, 19184, s1), cudaSuccess);
  EXPECT_EQ(emu_.running_grids(0), 1);
  EXPECT_EQ(emu_.cudaStreamQuery(s1), cudaErrorNotReady);
  EXPECT_EQ(emu_.cudaGetLastError(), cudaSuccess);  // not-ready is no error

  // Work on another stream goes on meanwhile.
  std::uint64_t count = 0;
  for (int i = 0; i < 1000 && count == 0; ++i) {
    ASSERT_EQ(emu_.cudaMemcpyFromSymbolAsync(&count, "counter", 8, 0, cudaMemcpyDeviceToHost, s2),
              cudaSuccess);
    ASSERT_EQ(emu_.cudaStreamSynchronize(s2), cudaSuccess);
    if (count == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(count, 1u);

  // The default stream would wait for the grid for ever: it fails loudly instead.
  std::uint32_t one = 1;
  EXPECT_EQ(emu_.cudaMemcpyToSymbol("counter", &one, 4), cudaErrorIllegalState);
  EXPECT_EQ(emu_.cudaDeviceSynchronize(), cudaErrorIllegalState);
  ASSERT_EQ(emu_.violations().size(), 2u);
  EXPECT_NE(emu_.violations()[0].find("cudaMemcpyToSymbol on the default stream of device 0 "
                                      "while the persistent grid spin runs"),
            std::string::npos)
      << emu_.violations()[0];

  // The host tells the grid to end through mapped memory; the grid's stream then drains.
  std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(flag_page.get())[0]).store(1);
  ASSERT_EQ(emu_.cudaStreamSynchronize(s1), cudaSuccess);
  EXPECT_EQ(emu_.running_grids(0), 0);
  EXPECT_EQ(emu_.cudaStreamQuery(s1), cudaSuccess);
  EXPECT_EQ(emu_.cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(emu_.cudaMemcpyToSymbol("counter", &one, 4), cudaSuccess);
  EXPECT_EQ(emu_.stream_count(0), 2u);
  EXPECT_EQ(emu_.cudaStreamDestroy(s1), cudaSuccess);
  EXPECT_EQ(emu_.stream_count(0), 1u);
  EXPECT_EQ(emu_.cudaStreamDestroy(s2), cudaSuccess);
  EXPECT_EQ(emu_.stream_count(0), 0u);
  EXPECT_EQ(emu_.cudaStreamDestroy(s2), cudaErrorInvalidResourceHandle);  // once only
}

TEST_F(LaunchTest, WorkQueuedBehindAGridRunsAfterIt) {
  cudaStream_t s;
  ASSERT_EQ(emu_.cudaStreamCreate(&s), cudaSuccess);
  void* flag = alloc(4);
  std::uint64_t flag_addr = reinterpret_cast<std::uint64_t>(flag);
  void* spin_args[] = {&flag_addr};
  ASSERT_EQ(emu_.cudaLaunchKernel("spin", dim3(1), dim3(32), spin_args, 0, s), cudaSuccess);
  // Ending the grid is queued on the same stream: it can only run once the grid ended, so the
  // grid must be told through another stream.
  std::uint32_t seven = 7, back = 0;
  ASSERT_EQ(emu_.cudaMemcpyAsync(&back, flag, 4, cudaMemcpyDeviceToHost, s), cudaSuccess);
  cudaStream_t other;
  ASSERT_EQ(emu_.cudaStreamCreate(&other), cudaSuccess);
  ASSERT_EQ(emu_.cudaMemcpyAsync(flag, &seven, 4, cudaMemcpyHostToDevice, other), cudaSuccess);
  ASSERT_EQ(emu_.cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(back, 7u);  // read after the grid saw the flag
}

TEST_F(LaunchTest, StopJoinsPersistentGrids) {
  cudaStream_t a, b;
  ASSERT_EQ(emu_.cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(emu_.cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(emu_.cudaLaunchKernel("forever", dim3(4), dim3(1024), nullptr, 0, a), cudaSuccess);
  ASSERT_EQ(emu_.cudaLaunchKernel("forever", dim3(1), dim3(32), nullptr, 0, b), cudaSuccess);
  EXPECT_EQ(emu_.running_grids(0), 2);
  // Destroying a stream under a running grid is allowed; the grid keeps running.
  EXPECT_EQ(emu_.cudaStreamDestroy(b), cudaSuccess);
  EXPECT_EQ(emu_.running_grids(0), 2);
  emu_.stop_grids();  // the grids never end by themselves: returning at all shows the stop
  EXPECT_EQ(emu_.running_grids(0), 0);
  // The device works again afterwards.
  EXPECT_EQ(emu_.cudaLaunchKernel("wide", dim3(1), dim3(1), nullptr, 0, a), cudaSuccess);
  EXPECT_EQ(emu_.cudaStreamSynchronize(a), cudaSuccess);
  // A grid still running when the emulator goes is stopped and joined by its destructor.
  ASSERT_EQ(emu_.cudaLaunchKernel("forever", dim3(1), dim3(32), nullptr, 0, a), cudaSuccess);
}

TEST_F(LaunchTest, PersistentGridOnTheDefaultStreamIsRefused) {
  EXPECT_EQ(emu_.cudaLaunchKernel("forever", dim3(1), dim3(32), nullptr, 0, nullptr),
            cudaErrorIllegalState);
  EXPECT_EQ(emu_.running_grids(0), 0);
  EXPECT_EQ(emu_.violations().size(), 1u);
}

TEST_F(LaunchTest, KernelFaultPoisonsTheDeviceAndEndsItsGrids) {
  cudaStream_t a, b;
  ASSERT_EQ(emu_.cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(emu_.cudaStreamCreate(&b), cudaSuccess);
  ASSERT_EQ(emu_.cudaLaunchKernel("forever", dim3(1), dim3(32), nullptr, 0, a), cudaSuccess);
  std::uint64_t bad = 0x1000;  // a host-looking address
  std::uint32_t v = 1;
  void* args[] = {&bad, &v};
  ASSERT_EQ(emu_.cudaLaunchKernel("store", dim3(1), dim3(1), args, 0, b), cudaSuccess);
  EXPECT_EQ(emu_.cudaStreamSynchronize(b), cudaErrorIllegalAddress);
  // The poisoned context ends the other grid too.
  EXPECT_EQ(emu_.cudaStreamSynchronize(a), cudaErrorIllegalAddress);
  EXPECT_TRUE(eventually([&] { return emu_.running_grids(0) == 0; }));
  ASSERT_FALSE(emu_.violations().empty());
  EXPECT_NE(emu_.violations().back().find("kernel store: write to 0x1000+4 is not device memory"),
            std::string::npos)
      << emu_.violations().back();
  ASSERT_EQ(emu_.cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(emu_.cudaStreamSynchronize(a), cudaErrorInvalidResourceHandle);  // reset dropped it
}

}  // namespace
}  // namespace simhost::gpu
