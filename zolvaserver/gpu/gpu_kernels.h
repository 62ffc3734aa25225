// Launch and supervision of the GPU kernels: the one-time copy of the DMA tables to the device,
// the copy of changed queue-pair entries, and the kernel run of one layout version (set-up
// kernels, the two persistent grids, the 500 ms supervision loop with watchdog, thermal check
// and DMA-error reports, then stopping or parking).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>

#include "zolvaserver/base/mutex.h"
#include "zolvaserver/gpu/dma_record.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/ipc_page.h"

namespace zolva {

constexpr int kNvmeMaxDgQnr = 128;         // highest CPU count the secondary grid serves
constexpr unsigned kPrimaryThreads = 192;  // 6 warps
constexpr unsigned kPrimaryShared = 19184;
constexpr unsigned kSecondaryBlocks = 4, kSecondaryThreads = 1024;
constexpr unsigned kSecondaryShared = 13888;

// Multiprocessors less four (the secondary grid's), at most 16.
unsigned primary_block_count(int multiprocessors);

// Copies the pool description, the address-offset table, the host nvme_qps and the page-address
// tables to the device, then runs f81: 0, -5 or -12. Initialisation thread, before the GPU
// thread starts.
int copy_tables_to_device(const DMASpace& dma);
void free_device_tables();

// Copies the listed entries of the host nvme_qps to the device: 0 or -5. No kernel may run.
int update_nvme_qps(const std::set<unsigned>& entries);

// Test seams of the run loop (defaults are the service's).
struct KernelRunKnobs {
  std::chrono::milliseconds poll{500};
  // Called in place of sleeping for good after an assertion; the run returns when it returns.
  std::function<void()> park;
  std::function<std::uint32_t()> now_seconds;  // default: wall clock, 32 bits
};
KernelRunKnobs& kernel_run_knobs();

// How a run went: both grids run (or no group needs them), or the run ended before they ran,
// with the CUDA error met (0 when the failure was not a CUDA error); known when `gpu_done` is
// broadcast. Grids that end by themselves later, and an error that leaves the device unusable
// met while they are stopped, are reported when the run returns.
struct KernelLaunchOutcome {
  bool failed = false;
  int cuda_error = 0;
};

// One kernel run (GPU thread, `mu`, the GPU-thread mutex, held; released only inside the
// 500 ms waits on `gpu_wake`). Broadcasts `gpu_done` once both grids run or the run failed, with
// `*outcome` (when given, a member `mu` guards) written before, under `mu`; returns when the
// kernels have stopped; parks for good after a GPU assertion. A run that fails gives back its
// streams and message buffer before it returns: when the secondary grid cannot be launched, the
// primary grid already running is stopped first, by moving the requested layout version on and
// back under `mu` (every writer of that word holds the GPU-thread mutex).
void run_gpu_kernels(GPUDevice& gpu, DMASpace& dma, Mutex& mu, CondVar& gpu_wake, CondVar& gpu_done,
                     DmaRecord ipc, int cpu_count, int min_queue_count,
                     const std::set<unsigned>& changed_qps, KernelLaunchOutcome* outcome = nullptr)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

// The watchdog pass: re-arms cleared slots with `now`, reports silent warps at their ages.
void check_gpu_heartbeats(const IPCPage& ipc, std::uint32_t now, unsigned primary_blocks);
// Whether a warp silent for `age` seconds is reported now.
bool heartbeat_age_reported(std::int32_t age);

// Lowers the clock limit (process-wide, from 1800 MHz) when the GPU runs slower than it.
void thermal_check(GPUDevice& gpu);
std::uint32_t gpu_clock_limit();
void reset_gpu_clock_limit();  // tests
// Tests: forgets what the watchdog and the DMA error check reported (as each kernel run does).
void reset_gpu_reports();
// Logs drives whose DMA error count changed since the last report.
void report_dma_errors(const IPCPage& ipc);

}  // namespace zolva
