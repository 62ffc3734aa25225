// The layout kick round trip on the emulated GPU: requested version raised until both grids of
// the next run are up (the GPU thread's own steps between runs are not part of it).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <thread>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/gpu_queue_module.h"
#include "simhost/gpu/queue_kernels.h"
#include "zolvaserver/gpu/gpu_kernels.h"
#include "zolvaserver/gpu/testing/fake_kernel_memory_test_util.h"

namespace zolva {
namespace {

using namespace std::chrono_literals;

void BM_LayoutKickRoundTrip(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  auto control = std::make_shared<simhost::gpu::QueueKernelControl>();
  control->step = 1ms;
  simhost::gpu::GpuConfig c;
  c.devices[0].memory_bytes = 1ull << 30;
  simhost::gpu::Emulator emu(c, simhost::gpu::make_gpu_queue_module(control));
  gpu::set_runtime_override(&emu);
  emu.nvmlInit_v2();
  auto km = std::make_shared<testing::FakeKernelMemory>(160ull << 20);
  km->make_pool(1, 4, 8, 3, 6);
  km->make_prealloc();
  auto dev = GPUDevice::create(km, 0);
  auto dma = setup_dma_pools(km, dev);
  IPCPage ipc(dma->ipc_page().host);
  ipc.reset();
  ipc.bytes()[ipc::kDgMembers] = 2;

  Mutex mu;
  CondVar wake, done;
  std::atomic<bool> running{true};
  // The GPU thread: applies the requested version and runs the kernels again.
  std::thread gpu_thread([&] {
    std::unique_lock lock(mu);
    while (running) {
      ipc.store<std::uint64_t>(ipc::kAppliedVersion, ipc.requested_version());
      run_gpu_kernels(*dev, *dma, mu, wake, done, dma->ipc_page(), 8, 4, {});
    }
    done.notify_all();
  });
  auto wait_grids = [&](std::uint64_t target) {
    while (control->launches() < target) std::this_thread::yield();
  };
  wait_grids(2);
  for (auto _ : state) {
    const std::uint64_t target = control->launches() + 2;
    {
      std::unique_lock lock(mu);
      ipc.store<std::uint64_t>(ipc::kRequestedVersion, ipc.requested_version() + 1);
      wake.notify_all();
      done.wait(mu);
    }
    wait_grids(target);
  }
  {
    std::unique_lock lock(mu);
    running = false;
    ipc.store<std::uint64_t>(ipc::kRequestedVersion, ipc.requested_version() + 1);
    wake.notify_all();
  }
  gpu_thread.join();
  dma.reset();
  dev.reset();
  gpu::set_runtime_override(nullptr);
}
BENCHMARK(BM_LayoutKickRoundTrip)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace zolva

BENCHMARK_MAIN();
