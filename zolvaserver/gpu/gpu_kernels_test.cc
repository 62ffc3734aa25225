// Kernel launch and supervision on the emulated GPU with its emulated persistent kernels.
#include "zolvaserver/gpu/gpu_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/gpu_queue_module.h"
#include "simhost/gpu/queue_kernels.h"
#include "zolvaserver/gpu/device_messages.h"
#include "zolvaserver/gpu/testing/fake_kernel_memory_test_util.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva {
namespace {

using namespace std::chrono_literals;
using testing::FakeKernelMemory;
using testing::LogCapture;

TEST(Watchdog, ReportAges) {
  std::vector<int> reported;
  for (int age = -5; age <= 7300; ++age) {
    if (heartbeat_age_reported(age)) reported.push_back(age);
  }
  const std::vector<int> want = {3,   10,   20,   30,   40,   50,   60,
                                 600, 1200, 1800, 2400, 3000, 3600, 7200};
  EXPECT_EQ(reported, want);
}

TEST(Watchdog, PassRearmsClearedSlotsAndReportsStuckOnes) {
  reset_gpu_reports();  // whatever an earlier test left
  alignas(8) unsigned char page[4096] = {};
  IPCPage ipc(page);
  ipc.store<std::uint32_t>(ipc::primary_heartbeat(15, 5), 1000);  // stuck, block 15 (of 16)
  ipc.store<std::uint32_t>(ipc::secondary_heartbeat(3, 31), 990);
  ipc.store<std::uint32_t>(ipc::primary_heartbeat(16, 0), 990);  // beyond the block count
  LogCapture log;
  check_gpu_heartbeats(ipc, 1010, 16);
  EXPECT_TRUE(log.has("[error] GPU Kernel 1 Block 15 Warp 5 no response over 10 seconds"));
  EXPECT_TRUE(log.has("[error] GPU Kernel 2 Block 3 Warp 31 no response over 20 seconds"));
  EXPECT_FALSE(log.has("Block 16"));
  EXPECT_EQ(ipc.load<std::uint32_t>(ipc::primary_heartbeat(0, 0)), 1010u);  // re-armed
  EXPECT_EQ(ipc.load<std::uint32_t>(ipc::primary_heartbeat(15, 5)), 1000u);
}

TEST(Watchdog, EachAgeIsReportedOnceByPassesEvery500Ms) {
  reset_gpu_reports();  // whatever an earlier test left
  alignas(8) unsigned char page[4096] = {};
  IPCPage ipc(page);
  ipc.store<std::uint32_t>(ipc::primary_heartbeat(2, 1), 5000);
  ipc.store<std::uint32_t>(ipc::secondary_heartbeat(1, 7), 5000);
  // Every other warp makes progress: the device clears its slot before each pass.
  auto pass = [&](std::uint32_t now) {
    for (unsigned b = 0; b < ipc::kMaxPrimaryBlocks; ++b) {
      for (unsigned w = 0; w < ipc::kPrimaryWarps; ++w) {
        if (b != 2 || w != 1) ipc.store<std::uint32_t>(ipc::primary_heartbeat(b, w), 0);
      }
    }
    for (unsigned b = 0; b < ipc::kSecondaryBlocks; ++b) {
      for (unsigned w = 0; w < ipc::kSecondaryWarps; ++w) {
        if (b != 1 || w != 7) ipc.store<std::uint32_t>(ipc::secondary_heartbeat(b, w), 0);
      }
    }
    check_gpu_heartbeats(ipc, now, 16);
  };
  LogCapture log;
  // Two passes a second over whole-second clock readings, from age 0 to age 11.
  for (std::uint32_t now = 5000; now <= 5011; ++now) {
    pass(now);
    pass(now);
  }
  EXPECT_EQ(log.text(),
            "[error] GPU Kernel 1 Block 2 Warp 1 no response over 3 seconds\n"
            "[error] GPU Kernel 2 Block 1 Warp 7 no response over 3 seconds\n"
            "[error] GPU Kernel 1 Block 2 Warp 1 no response over 10 seconds\n"
            "[error] GPU Kernel 2 Block 1 Warp 7 no response over 10 seconds\n");
  // A warp that stalls again later is reported again at the same age.
  ipc.store<std::uint32_t>(ipc::primary_heartbeat(2, 1), 6000);
  pass(6003);
  pass(6003);
  const std::string text = log.text();
  const std::string again = "[error] GPU Kernel 1 Block 2 Warp 1 no response over 3 seconds\n";
  ASSERT_GE(text.size(), again.size());
  EXPECT_EQ(text.substr(text.size() - again.size()), again);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

TEST(PrimaryBlocks, FromTheMultiprocessorCount) {
  EXPECT_EQ(primary_block_count(20), 16u);
  EXPECT_EQ(primary_block_count(12), 8u);
  EXPECT_EQ(primary_block_count(84), 16u);
  EXPECT_EQ(primary_block_count(5), 1u);
  EXPECT_EQ(primary_block_count(4), 0u);
}

TEST(DmaErrors, ReportedOncePerChange) {
  reset_gpu_reports();  // whatever an earlier test left
  alignas(8) unsigned char page[4096] = {};
  IPCPage ipc(page);
  LogCapture log;
  report_dma_errors(ipc);
  EXPECT_EQ(log.text(), "");
  ipc.store<std::uint32_t>(ipc::kDmaErrors + 4 * 7, 2);
  report_dma_errors(ipc);
  report_dma_errors(ipc);
  ipc.store<std::uint32_t>(ipc::kDmaErrors + 4 * 7, 5);
  report_dma_errors(ipc);
  EXPECT_EQ(log.text(),
            "[error] PDInst[7] have 2 DMA errors\n[error] PDInst[7] have 5 DMA errors\n");
  ipc.store<std::uint32_t>(ipc::kDmaErrors + 4 * 7, 0);
  report_dma_errors(ipc);  // leave the process-wide record as found
}

class RunTest : public ::testing::Test {
 protected:
  explicit RunTest(int sms = 20)
      : control_(std::make_shared<simhost::gpu::QueueKernelControl>()),
        emu_(config(sms), simhost::gpu::make_gpu_queue_module(control_)),
        km_(std::make_shared<FakeKernelMemory>(160ull << 20)) {
    gpu::set_runtime_override(&emu_);
    emu_.nvmlInit_v2();
    control_->step = 1ms;
    gpu_ = GPUDevice::create(km_, 0);
    km_->make_pool(1, 4, 8, 3, 6);
    km_->make_prealloc();
    reset_nvme_qps();
    dma_ = setup_dma_pools(km_, gpu_);
    ipc_ = IPCPage(dma_->ipc_page().host);
    ipc_.reset();
    kernel_run_knobs() = KernelRunKnobs{};
    kernel_run_knobs().poll = 20ms;
    reset_gpu_clock_limit();
  }
  ~RunTest() override {
    kernel_run_knobs() = KernelRunKnobs{};
    emu_.stop_grids();
    free_device_tables();
    release_message_buffer();
    dma_.reset();
    gpu_.reset();
    gpu::set_runtime_override(nullptr);
  }
  static simhost::gpu::GpuConfig config(int sms) {
    simhost::gpu::GpuConfig c;
    c.devices[0].memory_bytes = 1ull << 30;
    c.devices[0].multiprocessors = sms;
    return c;
  }
  void activate_group(unsigned g) { ipc_.bytes()[ipc::kDgRecordBytes * g + ipc::kDgMembers] = 2; }
  // The GPU thread's part: runs one kernel run on its own thread, lock held.
  void start_run(int cpus = 8, int slots = 4, std::set<unsigned> changed = {}) {
    runner_ = std::thread([this, cpus, slots, changed] {
      std::unique_lock lock(mu_);
      run_gpu_kernels(*gpu_, *dma_, mu_, wake_, done_, dma_->ipc_page(), cpus, slots, changed,
                      &outcome_);
      ended_ = true;
      done_.notify_all();
    });
  }
  // A kick's wait for the run to be under way (or to have failed).
  void wait_launched(std::unique_lock<Mutex>& lock) {
    // gpu_done first (as a kick waits), then until both grids' threads are up.
    done_.wait_for(mu_, 5s);  // not a bound: the loop below waits for the grids
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!ended_ && control_->launches() < launches_seen_ + 2 &&
           std::chrono::steady_clock::now() < until) {
      lock.unlock();
      std::this_thread::sleep_for(100us);
      lock.lock();
    }
    launches_seen_ = control_->launches();
  }
  // With `mu_` held: waits on done_ until `ready` or `timeout` passed; ready's last answer.
  template <class Ready>
  bool wait_done(std::chrono::milliseconds timeout, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      if (!done_.wait_until(mu_, until)) return ready();
    }
    return true;
  }
  void kick() {
    std::unique_lock lock(mu_);
    ipc_.store<std::uint64_t>(ipc::kRequestedVersion, ipc_.requested_version() + 1);
    wake_.notify_all();
  }
  void join() {
    if (runner_.joinable()) runner_.join();
  }

  std::shared_ptr<simhost::gpu::QueueKernelControl> control_;
  simhost::gpu::Emulator emu_;
  std::shared_ptr<FakeKernelMemory> km_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  IPCPage ipc_;
  Mutex mu_;
  CondVar wake_, done_;
  std::thread runner_;
  bool ended_ = false;
  std::uint64_t launches_seen_ = 0;
  KernelLaunchOutcome outcome_{true, -1};  // mu_
};

// The device copies of the tables hold the host's bytes: the pool record, the address offsets,
// and each node's two page-address tables, found through the device's pointer tables.
TEST_F(RunTest, DeviceCopiesOfTheTablesHoldTheHostBytes) {
  ASSERT_EQ(copy_tables_to_device(*dma_), 0);
  std::vector<unsigned char> pool(pool::kSize);
  ASSERT_EQ(emu_.cudaMemcpyFromSymbol(pool.data(), "dma_pool", pool.size()), gpu::cudaSuccess);
  EXPECT_TRUE(std::equal(pool.begin(), pool.end(), dma_->pool_info().begin()));
  std::vector<std::int64_t> offs(offs::kEntries);
  ASSERT_EQ(emu_.cudaMemcpyFromSymbol(offs.data(), "addr_offs", offs::kSize), gpu::cudaSuccess);
  EXPECT_TRUE(std::equal(offs.begin(), offs.end(), dma_->addr_offs().begin()));

  std::array<std::uint64_t, pool::kMaxNodes> kern{}, gpu{};
  ASSERT_EQ(emu_.cudaMemcpyFromSymbol(kern.data(), "kern_paddr_tbls", sizeof kern),
            gpu::cudaSuccess);
  ASSERT_EQ(emu_.cudaMemcpyFromSymbol(gpu.data(), "gpu_paddr_tbls", sizeof gpu), gpu::cudaSuccess);
  const unsigned char* p = dma_->pool_info().data();
  const std::uint32_t count = load_le<std::uint32_t>(p, pool::kCount);
  ASSERT_GT(count, 0u);
  const std::uint64_t kern_bytes = std::uint64_t{load_le<std::uint32_t>(p, pool::kKernPages) -
                                                 load_le<std::uint32_t>(p, pool::kPageCountA)} *
                                   4096;
  const std::uint64_t gpu_bytes = std::uint64_t{load_le<std::uint32_t>(p, pool::kGpuPages) -
                                                load_le<std::uint32_t>(p, pool::kPageCountB)} *
                                  4096;
  ASSERT_GT(kern_bytes, 0u);
  ASSERT_GT(gpu_bytes, 0u);
  auto same = [&](std::uint64_t device, std::uint64_t host, std::uint64_t bytes) {
    std::vector<unsigned char> got(bytes);
    if (emu_.cudaMemcpy(got.data(), gpu::as_pointer(device), bytes, gpu::cudaMemcpyDeviceToHost) !=
        gpu::cudaSuccess)
      return false;
    return std::memcmp(got.data(), gpu::as_pointer(host), bytes) == 0;
  };
  for (unsigned i = 0; i < count; ++i) {
    const unsigned j = p[pool::kNodeIds + i];
    ASSERT_NE(kern[j], 0u) << j;
    ASSERT_NE(gpu[j], 0u) << j;
    const std::uint64_t kern_host = static_cast<std::uint64_t>(
        load_le<std::uint64_t>(p, pool::kKernTblPhys + 8 * j) + offs[offs::kKernHost + j]);
    const std::uint64_t gpu_host = static_cast<std::uint64_t>(
        load_le<std::uint64_t>(p, pool::kGpuTblPhys + 8 * j) + offs[offs::kGpuHost + j]);
    EXPECT_TRUE(same(kern[j], kern_host, kern_bytes)) << "node " << j;
    EXPECT_TRUE(same(gpu[j], gpu_host, gpu_bytes)) << "node " << j;
  }
}

TEST_F(RunTest, TheOutcomeTellsTheKickWhatFailed) {
  ASSERT_EQ(copy_tables_to_device(*dma_), 0);
  struct Case {
    const char* name;
    int cpus;
    bool active;
    std::optional<simhost::gpu::FaultRule> fault;
    bool failed;
    int error;
  } cases[] = {
      {"too many CPUs", 129, true, {}, true, 0},
      {"no active group", 8, false, {}, false, 0},
      {"primary grid refused", 8, true, {{"cudaLaunchKernel", "gpu_nvme_main", 1, 1, 9}}, true, 9},
      // Last: the error poisons the device for good.
      {"sticky error while the set-up kernels run",
       8,
       true,
       {{"cudaStreamSynchronize", "", 1, 1, 719}},
       true,
       719},
  };
  for (const Case& c : cases) {
    emu_.clear_faults();
    if (c.fault) emu_.add_fault(*c.fault);
    ipc_.bytes()[ipc::kDgMembers] = c.active ? 2 : 0;
    ended_ = false;
    std::unique_lock lock(mu_);
    outcome_ = {true, -1};
    start_run(c.cpus);
    // Known when the kick is released, before the run has returned.
    EXPECT_TRUE(wait_done(5s, [&] { return outcome_.cuda_error != -1 || ended_; }));
    EXPECT_EQ(outcome_.failed, c.failed) << c.name;
    EXPECT_EQ(outcome_.cuda_error, c.error) << c.name;
    lock.unlock();
    join();
  }
}

TEST_F(RunTest, AStickyErrorWhileTheKernelsStopIsReported) {
  ASSERT_EQ(copy_tables_to_device(*dma_), 0);
  activate_group(0);
  std::unique_lock lock(mu_);
  start_run();
  wait_launched(lock);
  EXPECT_FALSE(outcome_.failed);
  EXPECT_EQ(outcome_.cuda_error, 0);
  lock.unlock();
  emu_.add_fault({"cudaStreamSynchronize", "", 1, 1, 719});
  kick();
  join();
  EXPECT_TRUE(outcome_.failed);
  EXPECT_EQ(outcome_.cuda_error, 719);
}

TEST_F(RunTest, RefusalsReleaseAWaitingKick) {
  struct Case {
    int cpus;
    bool active;
    const char* line;
  } cases[] = {
      {129, true, "[error] cpunr(129) > NVMeMaxDGQNR(128)"},
      {8, false, "[info] No active DGs"},
  };
  for (const Case& c : cases) {
    if (c.active) activate_group(0);
    LogCapture log;
    ended_ = false;
    std::unique_lock lock(mu_);
    start_run(c.cpus);
    EXPECT_TRUE(wait_done(5s, [&] { return ended_; }));
    lock.unlock();
    join();
    EXPECT_TRUE(log.has(c.line)) << log.text();
    EXPECT_EQ(control_->launches(), 0u);
    ipc_.bytes()[ipc::kDgMembers] = 0;
  }
}

TEST_F(RunTest, LaunchFailuresReleaseTheKick) {
  activate_group(0);
  struct Case {
    simhost::gpu::FaultRule fault;
    const char* line;
  } cases[] = {
      {{"cudaStreamCreate", "", 2, 1, 2}, "[error] Failed to create stream 2"},
      {{"cudaMalloc", "", 1, 1, 2}, "[error] Failed to init cuPrintf"},
      {{"cudaFuncSetAttribute", "gpu_k2", 1, 1, 1},
       "[error] Set secondary grid shared memory size:13888 failed"},
      {{"cudaLaunchKernel", "gpu_nvme_main", 1, 1, 9},
       "[error] Launch primary grid Error: invalid configuration argument"},
      // The primary grid runs already: it is stopped before its stream and the buffer go.
      {{"cudaLaunchKernel", "gpu_k2", 1, 1, 9},
       "[error] Launch secondary grid Error: invalid configuration argument"},
  };
  const std::size_t allocations = emu_.allocation_count(0);
  for (const Case& c : cases) {
    emu_.clear_faults();
    emu_.add_fault(c.fault);
    LogCapture log;
    ended_ = false;
    std::unique_lock lock(mu_);
    start_run();
    EXPECT_TRUE(wait_done(5s, [&] { return ended_; }));
    lock.unlock();
    join();
    EXPECT_TRUE(log.has(c.line)) << log.text();
    EXPECT_TRUE(outcome_.failed) << c.line;
    // Nothing of the run left behind: no grid, no stream, no message buffer.
    EXPECT_EQ(emu_.running_grids(0), 0) << c.line;
    EXPECT_EQ(emu_.stream_count(0), 0u) << c.line;
    EXPECT_EQ(message_buffer().start, 0u) << c.line;
    EXPECT_EQ(emu_.allocation_count(0), allocations) << c.line;
  }
  // Not even a stop that would hang a real device (a free while a grid runs).
  EXPECT_TRUE(emu_.violations().empty()) << emu_.violations().front();
}

// A refused secondary grid: the primary grid that runs is stopped through the layout version,
// which is then as the service left it, so no relaunch is asked for and the next run launches
// both grids.
TEST_F(RunTest, ARefusedSecondaryGridLeavesTheLayoutVersionAsItWas) {
  ASSERT_EQ(copy_tables_to_device(*dma_), 0);
  activate_group(0);
  ipc_.store<std::uint64_t>(ipc::kRequestedVersion, 7);
  ipc_.store<std::uint64_t>(ipc::kAppliedVersion, 7);
  emu_.add_fault({"cudaLaunchKernel", "gpu_k2", 1, 1, 9});
  std::unique_lock lock(mu_);
  start_run();
  EXPECT_TRUE(wait_done(5s, [&] { return ended_; }));
  lock.unlock();
  join();
  EXPECT_TRUE(outcome_.failed);
  EXPECT_EQ(outcome_.cuda_error, 9);
  EXPECT_EQ(control_->launches(), 1u);  // the primary grid ran
  EXPECT_EQ(emu_.running_grids(0), 0);
  EXPECT_EQ(ipc_.requested_version(), 7u);
  EXPECT_EQ(ipc_.applied_version(), 7u);
  EXPECT_EQ(ipc_.load<std::int16_t>(ipc::kOpDg), -1);

  ended_ = false;
  launches_seen_ = control_->launches();
  lock.lock();
  start_run();
  wait_launched(lock);
  lock.unlock();
  EXPECT_FALSE(outcome_.failed);
  EXPECT_EQ(emu_.running_grids(0), 2);
  EXPECT_EQ(emu_.stream_count(0), 2u);
  kick();
  join();
  EXPECT_EQ(emu_.stream_count(0), 0u);
  EXPECT_TRUE(emu_.violations().empty()) << emu_.violations().front();
}

TEST_F(RunTest, LaunchOrderArgumentsAndRelaunch) {
  ASSERT_TRUE(dma_);
  ASSERT_EQ(copy_tables_to_device(*dma_), 0);
  EXPECT_EQ(emu_.sticky_error(0), 0);
  activate_group(1);
  // A poll far longer than the bound below: the kick must wake the run, not wait for a poll.
  kernel_run_knobs().poll = 60s;
  LogCapture log;
  std::unique_lock lock(mu_);
  start_run(8, 4, {qp::pd_entry(0, 1)});
  wait_launched(lock);
  lock.unlock();
  // The set-up kernels in order on stream 1, then the two grids (each on its own thread, so
  // their bodies may start in either order).
  auto order = control_->launch_log();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"f78", "f79", "f80"}));
  EXPECT_EQ(std::set<std::string>(order.begin() + 3, order.end()),
            (std::set<std::string>{"gpu_nvme_main", "gpu_k2"}));
  EXPECT_EQ(emu_.call_count("cudaLaunchKernel"), 6u);  // f81 and the five of the run
  EXPECT_EQ(control_->ipc_device(), dma_->ipc_page().device);
  EXPECT_NE(control_->ipc_device(), dma_->ipc_page().host);
  EXPECT_EQ(control_->cpu_count(), 8);
  EXPECT_EQ(control_->queue_slots(), 4);
  EXPECT_EQ(control_->primary_blocks(), 16u);
  EXPECT_EQ(ipc_.load<std::uint32_t>(ipc::kPrimaryBlocks), 16u);
  EXPECT_EQ(emu_.running_grids(0), 2);
  EXPECT_TRUE(log.has("[debug] Set primary grid attributes ("));

  // The kick: requested version raised, the grids end, the run returns; the next run's grids
  // are up well before a poll could have noticed the change.
  const auto t0 = std::chrono::steady_clock::now();
  kick();
  join();
  ipc_.store<std::uint64_t>(ipc::kAppliedVersion, ipc_.requested_version());
  ended_ = false;
  lock.lock();
  start_run();
  wait_launched(lock);
  lock.unlock();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 30s);  // well before the 60 s poll
  EXPECT_EQ(emu_.running_grids(0), 2);
  EXPECT_EQ(ipc_.load<std::int16_t>(ipc::kOpDg), -1);
  kick();
  join();
  EXPECT_EQ(emu_.running_grids(0), 0);
  EXPECT_TRUE(emu_.violations().empty()) << emu_.violations().front();
}

TEST_F(RunTest, WatchdogThermalAndDmaErrorsWhileRunning) {
  activate_group(0);
  std::atomic<std::uint32_t> now{5000};
  kernel_run_knobs().now_seconds = [&] { return now.load(); };
  control_->stall_warp(2, 1, 7, true);
  emu_.set_sm_clock(0, 1500);
  LogCapture log;
  std::unique_lock lock(mu_);
  start_run();
  wait_launched(lock);
  lock.unlock();
  control_->add_dma_errors(3, 2);
  std::this_thread::sleep_for(60ms);  // a few polls
  now = 5003;
  std::this_thread::sleep_for(60ms);
  kick();
  join();
  EXPECT_TRUE(log.has("[error] GPU Kernel 2 Block 1 Warp 7 no response over 3 seconds"));
  EXPECT_FALSE(log.has("GPU Kernel 1 Block"));
  EXPECT_TRUE(log.has("[warning] GPU Thermal Throttled: Under clock to 1485 MHz"));
  EXPECT_EQ(gpu_clock_limit(), 1485u);
  EXPECT_EQ(emu_.locked_clocks(0).max_mhz, 1485u);
  EXPECT_TRUE(log.has("[error] PDInst[3] have 2 DMA errors"));
  const auto text = log.text();
  EXPECT_EQ(text.find("Under clock"), text.rfind("Under clock"));  // once
  EXPECT_EQ(text.find("PDInst[3]"), text.rfind("PDInst[3]"));
}

TEST_F(RunTest, ThermalRules) {
  LogCapture log;
  emu_.set_sm_clock(0, 1500);
  thermal_check(*gpu_);
  emu_.nvmlDeviceResetGpuLockedClocks(nullptr);
  emu_.set_sm_clock(0, 1490);
  thermal_check(*gpu_);  // above the limit now: nothing
  emu_.set_sm_clock(0, 464);
  thermal_check(*gpu_);  // too low to be believed: nothing
  EXPECT_EQ(gpu_clock_limit(), 1485u);
  EXPECT_EQ(log.text(), "[warning] GPU Thermal Throttled: Under clock to 1485 MHz\n");
}

TEST_F(RunTest, AssertionParksTheRun) {
  activate_group(0);
  std::atomic<bool> parked{false};
  kernel_run_knobs().park = [&] { parked = true; };
  LogCapture log;
  std::unique_lock lock(mu_);
  start_run();
  wait_launched(lock);
  lock.unlock();
  control_->request_assert({"x=7 y=1.500000", "100% sure"});
  join();
  EXPECT_TRUE(parked);
  EXPECT_NE(ipc_.load<std::uint32_t>(ipc::kAssert), 0u);
  EXPECT_NE(message_buffer().start, 0u);  // kept for the report
  gpu_->read_assert_info();
  EXPECT_TRUE(log.has("[error] x=7 y=1.500000\n[error] 100% sure\n")) << log.text();
}

TEST_F(RunTest, GridsThatEndByThemselvesEndTheRun) {
  activate_group(0);
  LogCapture log;
  std::unique_lock lock(mu_);
  start_run();
  wait_launched(lock);
  lock.unlock();
  emu_.stop_grids();  // the device ends both grids without a layout change
  join();
  EXPECT_TRUE(log.has("[error] GPU kernels ended without a layout change")) << log.text();
  EXPECT_EQ(message_buffer().start, 0u);
}

TEST_F(RunTest, BackgroundWorkIsReportedThroughTheSharedPage) {
  struct Case {
    std::uint16_t dg_state;
    std::uint8_t member_state;
    std::uint64_t resume, rebuild_pos;
    std::uint64_t want_start;
    int want_rebuilding;
  } cases[] = {
      {7, 0, 800, 0, 800, 0},    // init from its resume position
      {8, 0, 0, 0, 0, 0},        // resync
      {5, 5, 0, 4000, 4000, 1},  // recovery: the member rebuilds from its own position
  };
  control_->sectors_per_step = 100;
  for (const Case& c : cases) {
    unsigned char* r = ipc_.bytes() + ipc::kDgRecordBytes * 2;  // group 2
    std::memset(r, 0, ipc::kDgRecordBytes);
    store_le<std::uint16_t>(r, 2, c.dg_state);
    r[4] = 2;
    store_le<std::uint64_t>(r, 16, 1000);  // blocks: 8000 sectors
    store_le<std::uint64_t>(r, 24, c.resume);
    r[32] = 9;  // member 0: instance 9
    r[33] = c.member_state;
    r[40] = 10;
    r[41] = 0;
    ipc_.store<std::uint64_t>(ipc::kPdRebuildPos + 8 * 9, c.rebuild_pos);
    std::unique_lock lock(mu_);
    start_run();
    wait_launched(lock);
    lock.unlock();
    std::uint64_t cur = 0;
    for (int i = 0; i < 5000 && cur != 8000; ++i) {
      std::this_thread::sleep_for(1ms);
      cur = ipc_.load<std::uint64_t>(ipc::kOpCurrent);
    }
    EXPECT_EQ(cur, 8000u) << c.dg_state;  // held at its end
    EXPECT_EQ(ipc_.load<std::int16_t>(ipc::kOpDg), 2);
    EXPECT_EQ(ipc_.load<std::uint64_t>(ipc::kOpEnd), 8000u);
    EXPECT_EQ(ipc_.load<std::int32_t>(ipc::kRebuildCount), c.want_rebuilding);
    if (c.want_rebuilding) {
      EXPECT_EQ(ipc_.bytes()[ipc::kRebuildInstances], 9);
    }
    kick();
    join();
    EXPECT_EQ(ipc_.load<std::int16_t>(ipc::kOpDg), -1);  // the end of a run clears the slot
    ipc_.store<std::uint64_t>(ipc::kAppliedVersion, ipc_.requested_version());
    ipc_.store<std::uint64_t>(ipc::kOpCurrent, 0);
    ipc_.store<std::int32_t>(ipc::kRebuildCount, 0);
  }
}

class SmallGpuRunTest : public RunTest {
 protected:
  SmallGpuRunTest() : RunTest(12) {}
};

TEST_F(SmallGpuRunTest, TwelveMultiprocessorsGiveEightBlocks) {
  activate_group(0);
  std::unique_lock lock(mu_);
  start_run();
  wait_launched(lock);
  lock.unlock();
  EXPECT_EQ(control_->primary_blocks(), 8u);
  EXPECT_EQ(ipc_.load<std::uint32_t>(ipc::kPrimaryBlocks), 8u);
  kick();
  join();
}

}  // namespace
}  // namespace zolva
