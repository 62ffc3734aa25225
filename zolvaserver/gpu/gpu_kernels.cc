#include "zolvaserver/gpu/gpu_kernels.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>

#include "zolvaserver/gpu/device_messages.h"
#include "zolvaserver/gpu/runtime.h"

namespace zolva {

using namespace zolva::gpu;

namespace {

// Device copies of the page-address tables, owned until free_device_tables.
std::array<std::uint64_t, pool::kMaxNodes> g_kern_tbls{};
std::array<std::uint64_t, pool::kMaxNodes> g_gpu_tbls{};
std::atomic<std::uint32_t> g_clock_limit{1800};
std::array<std::uint32_t, ipc::kInstances> g_dma_reported{};
// The watchdog's last report of each heartbeat slot (primary slots first): the slot's value and
// the age reported. The pass runs every 500 ms over whole-second ages, so one age is seen by
// two passes; it is reported by the first. GPU thread only.
struct HeartbeatReport {
  std::uint32_t slot = 0;
  std::int32_t age = 0;
};
std::array<HeartbeatReport, ipc::kMaxPrimaryBlocks * ipc::kPrimaryWarps +
                                ipc::kSecondaryBlocks * ipc::kSecondaryWarps>
    g_heartbeat_reported{};

int copy_symbol(const char* symbol, const void* src, std::size_t n, const char* fail) {
  if (runtime().cudaMemcpyToSymbol(symbol, src, n) != cudaSuccess) {
    spdlog::error("{}", fail);
    return -5;
  }
  return 0;
}

// Device copy of one page-address table into `slot`: 0, -12 or -5.
int copy_table(std::uint64_t host, std::uint64_t bytes, std::uint64_t& slot) {
  Runtime& rt = runtime();
  void* d = nullptr;
  if (rt.cudaMalloc(&d, bytes) != cudaSuccess) return -12;
  slot = reinterpret_cast<std::uint64_t>(d);
  if (rt.cudaMemcpy(d, gpu::as_pointer(host), bytes, cudaMemcpyHostToDevice) != cudaSuccess)
    return -5;
  return 0;
}

std::uint32_t wall_seconds() {
  return static_cast<std::uint32_t>(std::time(nullptr));
}

}  // namespace

unsigned primary_block_count(int multiprocessors) {
  const int n = multiprocessors - 4;
  return n <= 0 ? 0u : static_cast<unsigned>(std::min(n, 16));
}

KernelRunKnobs& kernel_run_knobs() {
  static KernelRunKnobs k;
  return k;
}

int copy_tables_to_device(const DMASpace& dma) {
  const unsigned char* p = dma.pool_info().data();
  if (int rc = copy_symbol("dma_pool", p, pool::kSize,
                           "Unable to copy ZOLVA_DMA_Pool to device memory")) {
    return rc;
  }
  if (int rc = copy_symbol("addr_offs", dma.addr_offs().data(), offs::kSize,
                           "Unable to copy dmapool_paddr to device memory")) {
    return rc;
  }
  if (int rc = copy_symbol("nvme_qps", nvme_qps().data(), qp::kTableBytes,
                           "Unable to copy nvme_qps to device memory")) {
    return rc;
  }
  const auto& offs = dma.addr_offs();
  const std::uint32_t count = load_le<std::uint32_t>(p, pool::kCount);
  const std::uint64_t kern_bytes = std::uint64_t{load_le<std::uint32_t>(p, pool::kKernPages) -
                                                 load_le<std::uint32_t>(p, pool::kPageCountA)} *
                                   4096;
  const std::uint64_t gpu_bytes = std::uint64_t{load_le<std::uint32_t>(p, pool::kGpuPages) -
                                                load_le<std::uint32_t>(p, pool::kPageCountB)} *
                                  4096;
  int rc = 0;
  for (unsigned i = 0; rc == 0 && i < count; ++i) {
    const unsigned j = p[pool::kNodeIds + i];
    rc = copy_table(
        load_le<std::uint64_t>(p, pool::kKernTblPhys + 8 * j) + offs[offs::kKernHost + j],
        kern_bytes, g_kern_tbls[j]);
    if (rc == 0) {
      rc = copy_table(
          load_le<std::uint64_t>(p, pool::kGpuTblPhys + 8 * j) + offs[offs::kGpuHost + j],
          gpu_bytes, g_gpu_tbls[j]);
    }
  }
  if (rc == 0) {
    rc = copy_symbol("kern_paddr_tbls", g_kern_tbls.data(), 1024,
                     "Unable to copy kern_apddr_tbls to device memory");
  }
  if (rc == 0) {
    rc = copy_symbol("gpu_paddr_tbls", g_gpu_tbls.data(), 1024,
                     "Unable to copy gpu_apddr_tbls to device memory");
  }
  // No BAR1 mode here: every BAR1 value is 0 and there are no counter pages.
  const std::uint64_t bar1_base = dma.gpu() ? dma.gpu()->bar1_value(0) : 0, zero = 0;
  const std::pair<const char*, const char*> bar1[] = {
      {"bar1_gaddr_base", "Unable to copy bar1_base to device memory"},
      {"bar1_page_nr", "Unable to copy bar1_pgnr to device memory"},
      {"bar1_paddr_tbl", "Unable to copy bar1_paddr_tbl to device memory"},
      {"bar1_gaddr_pdprp", "Unable to copy bar1_pdprp to device memory"},
      {"bar1_gaddr_pdp2p", "Unable to copy bar1_pdp2p to device memory"},
  };
  if (rc == 0) {
    rc =
        copy_symbol("bar1_paddr_base", &bar1_base, 8, "Unable to copy bar1_paddr to device memory");
  }
  for (const auto& [symbol, fail] : bar1) {
    if (rc == 0) rc = copy_symbol(symbol, &zero, 8, fail);
  }
  if (rc != 0) {
    free_device_tables();
    return rc;
  }
  Runtime& rt = runtime();
  rt.cudaLaunchKernel("f81", dim3(4), dim3(512), nullptr, 0, nullptr);
  rt.cudaDeviceSynchronize();
  return 0;
}

void free_device_tables() {
  for (auto* tbl : {&g_kern_tbls, &g_gpu_tbls}) {
    for (std::uint64_t& d : *tbl) {
      if (d != 0) runtime().cudaFree(gpu::as_pointer(d));
      d = 0;
    }
  }
}

int update_nvme_qps(const std::set<unsigned>& entries) {
  Runtime& rt = runtime();
  void* base = nullptr;
  if (cudaError_t e = rt.cudaGetSymbolAddress(&base, "nvme_qps"); e != cudaSuccess) {
    spdlog::error("Unable to get symbol address of nvme_qps, {}", rt.cudaGetErrorString(e));
    return -5;
  }
  for (unsigned n : entries) {
    if (n >= qp::kEntries) continue;
    const std::size_t off = std::size_t{n} * qp::kEntryBytes;
    if (rt.cudaMemcpy(static_cast<unsigned char*>(base) + off, nvme_qps().data() + off,
                      qp::kEntryBytes, cudaMemcpyHostToDevice) != cudaSuccess) {
      spdlog::error("cudaMemcpy launch error");
      return -5;
    }
    rt.cudaDeviceSynchronize();
    if (cudaError_t e = rt.cudaGetLastError(); e != cudaSuccess) {
      spdlog::error("cudaMemcpy result error {}", static_cast<int>(e));
      return -5;
    }
  }
  return 0;
}

bool heartbeat_age_reported(std::int32_t age) {
  if (age < 3) return false;
  return age == 3 || (age <= 60 && age % 10 == 0) || (age >= 61 && age < 3600 && age % 600 == 0) ||
         (age >= 3600 && age % 3600 == 0);
}

void check_gpu_heartbeats(const IPCPage& ipc, std::uint32_t now, unsigned primary_blocks) {
  auto check = [&](int grid, unsigned b, unsigned w, std::size_t off, HeartbeatReport& last) {
    const std::uint32_t slot = ipc.load<std::uint32_t>(off);
    if (slot == 0) {
      ipc.store<std::uint32_t>(off, now);
      return;
    }
    const auto age = static_cast<std::int32_t>(now - slot);
    if (!heartbeat_age_reported(age) || (last.slot == slot && last.age == age)) return;
    last = {slot, age};
    spdlog::error("GPU Kernel {} Block {} Warp {} no response over {} seconds", grid, b, w, age);
  };
  for (unsigned b = 0; b < primary_blocks && b < ipc::kMaxPrimaryBlocks; ++b) {
    for (unsigned w = 0; w < ipc::kPrimaryWarps; ++w) {
      check(1, b, w, ipc::primary_heartbeat(b, w),
            g_heartbeat_reported[ipc::kPrimaryWarps * b + w]);
    }
  }
  constexpr unsigned kSecondaryFirst = ipc::kMaxPrimaryBlocks * ipc::kPrimaryWarps;
  for (unsigned b = 0; b < ipc::kSecondaryBlocks; ++b) {
    for (unsigned w = 0; w < ipc::kSecondaryWarps; ++w) {
      check(2, b, w, ipc::secondary_heartbeat(b, w),
            g_heartbeat_reported[kSecondaryFirst + ipc::kSecondaryWarps * b + w]);
    }
  }
}

std::uint32_t gpu_clock_limit() {
  return g_clock_limit.load();
}
void reset_gpu_clock_limit() {
  g_clock_limit.store(1800);
}

void reset_gpu_reports() {
  g_dma_reported.fill(0);
  g_heartbeat_reported.fill({});
}

void thermal_check(GPUDevice& gpu) {
  const std::uint32_t c = gpu.gpu_clock_mhz();
  if (c == 0 || c >= g_clock_limit.load() || c < 465) return;
  g_clock_limit.store(c - 15);
  gpu.lock_gpu_clock(c - 15);
  spdlog::warn("GPU Thermal Throttled: Under clock to {} MHz", c - 15);
}

void report_dma_errors(const IPCPage& ipc) {
  for (unsigned i = 0; i < ipc::kInstances; ++i) {
    const std::uint32_t n = ipc.load<std::uint32_t>(ipc::kDmaErrors + 4 * i);
    if (n != g_dma_reported[i]) {
      spdlog::error("PDInst[{}] have {} DMA errors", i, n);
      g_dma_reported[i] = n;
    }
  }
}

namespace {

bool set_grid_attributes(const char* kernel, int shared, const char* fail_text,
                         const char* attr_text) {
  Runtime& rt = runtime();
  if (rt.cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, shared) !=
      cudaSuccess) {
    spdlog::error(fmt::runtime(fail_text), shared);
    return false;
  }
  cudaFuncAttributes a{};
  rt.cudaFuncGetAttributes(&a, kernel);
  spdlog::debug(fmt::runtime(attr_text), a.preferredShmemCarveout, a.sharedSizeBytes,
                a.maxDynamicSharedSizeBytes);
  return true;
}

// What the steps of one kernel run share. GPU thread, the GPU-thread mutex held.
struct KernelRun {
  Runtime& rt;
  const IPCPage ipc;
  const KernelRunKnobs& knobs;
  CondVar& gpu_done;
  KernelLaunchOutcome* outcome;
  unsigned blocks = 0;  // of the primary grid
  cudaStream_t s1 = nullptr, s2 = nullptr;

  // Every early end tells the kick why before releasing it.
  void failed(int cuda_error) const {
    if (outcome) *outcome = {true, cuda_error};
    gpu_done.notify_all();
  }
  void failed_with_last_error() const { failed(static_cast<int>(rt.cudaPeekAtLastError())); }
  bool asserted() const {
    return ipc.load<std::uint8_t>(ipc::kAssertHandled) != 0 ||
           ipc.load<std::uint32_t>(ipc::kAssert) != 0;
  }
  std::uint32_t now_seconds() const {
    return knobs.now_seconds ? knobs.now_seconds() : wall_seconds();
  }
  // Gives back what the run made before a grid ran: both streams and the message buffer.
  void give_back() const {
    rt.cudaStreamDestroy(s1);
    rt.cudaStreamDestroy(s2);
    release_message_buffer();
  }
};

// The refusals before anything is made: too many CPUs, the queue-pair copy, no active group.
// False after releasing the kick.
bool run_may_start(const KernelRun& run, int cpu_count, const std::set<unsigned>& changed_qps) {
  if (cpu_count > kNvmeMaxDgQnr) {
    spdlog::error("cpunr({}) > NVMeMaxDGQNR({})", cpu_count, kNvmeMaxDgQnr);
    run.failed(0);
    return false;
  }
  if (update_nvme_qps(changed_qps) != 0) {
    run.failed_with_last_error();
    spdlog::error("Failed to update nvme qps");
    return false;
  }
  int active = 0;
  for (unsigned g = 0; g < ipc::kGroups; ++g) {
    active +=
        run.ipc.bytes()[ipc::kCurrentDgTable + ipc::kDgRecordBytes * g + ipc::kDgMembers] != 0;
  }
  if (active == 0) {
    run.gpu_done.notify_all();
    spdlog::info("No active DGs");
    return false;
  }
  return true;
}

// Arms the watchdog with `now` and clears the per-run words.
void arm_run_words(const IPCPage& ipc, unsigned blocks, std::uint32_t now) {
  for (unsigned b = 0; b < blocks; ++b) {
    for (unsigned w = 0; w < ipc::kPrimaryWarps; ++w) {
      ipc.store<std::uint32_t>(ipc::primary_heartbeat(b, w), now);
    }
    ipc.bytes()[ipc::kPrimaryBlockBytes + b] = 0;
  }
  for (unsigned b = 0; b < ipc::kSecondaryBlocks; ++b) {
    for (unsigned w = 0; w < ipc::kSecondaryWarps; ++w) {
      ipc.store<std::uint32_t>(ipc::secondary_heartbeat(b, w), now);
    }
  }
  std::memset(ipc.bytes() + ipc::kSecondaryWarpBytes, 0, 128);
  for (unsigned i = 0; i < ipc::kInstances; ++i)
    ipc.store<std::uint32_t>(ipc::kDmaErrors + 4 * i, 0);
  g_dma_reported.fill(0);
  g_heartbeat_reported.fill({});
  // The block count last, sequentially consistent: every word above is visible before it, and
  // so before the launch that follows.
  std::atomic_ref<std::uint32_t>(
      *reinterpret_cast<std::uint32_t*>(ipc.bytes() + ipc::kPrimaryBlocks))
      .store(blocks, std::memory_order_seq_cst);
}

// Creates both streams: false after releasing the kick (stream 1 destroyed when stream 2 fails).
bool create_run_streams(KernelRun& run) {
  if (cudaError_t e = run.rt.cudaStreamCreate(&run.s1); e != cudaSuccess) {
    run.failed(e);
    spdlog::error("Failed to create stream 1");
    return false;
  }
  if (cudaError_t e = run.rt.cudaStreamCreate(&run.s2); e != cudaSuccess) {
    run.rt.cudaStreamDestroy(run.s1);
    run.failed(e);
    spdlog::error("Failed to create stream 2");
    return false;
  }
  return true;
}

// The message buffer, the set-up kernels on stream 1 and both grids' shared memory: false after
// giving back what the run made and releasing the kick.
bool prepare_grids(const KernelRun& run, std::uint64_t ipc_device, int cpus, int slots) {
  Runtime& rt = run.rt;
  if (!setup_message_buffer()) {
    run.give_back();
    run.failed_with_last_error();
    spdlog::error("Failed to init cuPrintf");
    return false;
  }
  int nblocks = static_cast<int>(run.blocks);
  void* a78[] = {&ipc_device, &cpus};
  void* a79[] = {&slots, &nblocks};
  rt.cudaLaunchKernel("f78", dim3(4), dim3(512), a78, 0, run.s1);
  rt.cudaLaunchKernel("f79", dim3(1), dim3(1), a79, 0, run.s1);
  rt.cudaLaunchKernel("f80", dim3(4), dim3(512), nullptr, 0, run.s1);
  rt.cudaStreamSynchronize(run.s1);

  if (!set_grid_attributes("gpu_nvme_main", kPrimaryShared,
                           "Set primary grid shared memory size:{} failed",
                           "Set primary grid attributes ({}, {}, {})") ||
      !set_grid_attributes("gpu_k2", kSecondaryShared,
                           "Set secondary grid shared memory size:{} failed",
                           "Set secondary grid attributes ({}, {}, {})")) {
    const cudaError_t e = rt.cudaGetLastError();
    run.give_back();
    run.failed(e);
    spdlog::error("Set grid attribute Error: {}", rt.cudaGetErrorString(e));
    return false;
  }
  return true;
}

// The primary grid runs alone when the secondary could not be launched. The grids end when the
// requested layout version moves on; every writer of that word holds the GPU-thread mutex,
// which the run holds here, so it moves the word on and back without a kick seeing it.
void stop_primary_grid(const KernelRun& run) {
  const std::uint64_t requested = run.ipc.requested_version();
  run.ipc.store<std::uint64_t>(ipc::kRequestedVersion, requested + 1);
  run.rt.cudaStreamSynchronize(run.s1);
  run.ipc.store<std::uint64_t>(ipc::kRequestedVersion, requested);
}

// The end of a run whose grids were launched: the grids' stop waited for, the streams and the
// message buffer given back; or, after an assertion, parked with everything kept for the
// diagnostic report.
void end_run(const KernelRun& run) {
  Runtime& rt = run.rt;
  run.ipc.store<std::int16_t>(ipc::kOpDg, -1);
  if (!run.asserted()) {
    const cudaError_t w1 = rt.cudaStreamSynchronize(run.s1);
    const cudaError_t w2 = rt.cudaStreamSynchronize(run.s2);
    // The kernels' end itself is not examined; an error that leaves the device unusable is.
    for (cudaError_t w : {w1, w2}) {
      if (run.outcome && cuda_error_is_sticky(w)) *run.outcome = {true, static_cast<int>(w)};
    }
    rt.cudaStreamDestroy(run.s1);
    rt.cudaStreamDestroy(run.s2);
    rt.cudaDeviceSynchronize();
    release_message_buffer();
    return;
  }
  // Parked: streams, kernels and the message buffer stay for the diagnostic report.
  if (run.knobs.park) {
    run.knobs.park();
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));  // holding the lock
}

// Launches the primary grid on stream 1, then the secondary on stream 2. False after a failed
// launch, with the kick released and what the run made given back (a primary grid that runs
// already is stopped first), unless a GPU assertion parked the run.
bool launch_grids(const KernelRun& run, int cpus, int slots) {
  Runtime& rt = run.rt;
  void* amain[] = {&slots};
  void* ak2[] = {&cpus};
  rt.cudaLaunchKernel("gpu_nvme_main", dim3(run.blocks), dim3(kPrimaryThreads), amain,
                      kPrimaryShared, run.s1);
  if (cudaError_t e = rt.cudaGetLastError(); e != cudaSuccess) {
    run.give_back();
    run.failed(e);
    spdlog::error("Launch primary grid Error: {}", rt.cudaGetErrorString(e));
    return false;
  }
  rt.cudaLaunchKernel("gpu_k2", dim3(kSecondaryBlocks), dim3(kSecondaryThreads), ak2,
                      kSecondaryShared, run.s2);
  if (cudaError_t e = rt.cudaGetLastError(); e != cudaSuccess) {
    run.failed(e);
    spdlog::error("Launch secondary grid Error: {}", rt.cudaGetErrorString(e));
    stop_primary_grid(run);
    end_run(run);
    return false;
  }
  return true;
}

// The 500 ms supervision of running grids, until the requested layout version changes, a GPU
// assertion, or a grid that ended by itself. `mu` is released only inside the waits.
void supervise_grids(const KernelRun& run, GPUDevice& gpu, Mutex& mu, CondVar& gpu_wake)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
  Runtime& rt = run.rt;
  const IPCPage& ipc = run.ipc;
  while (ipc.requested_version() == ipc.applied_version()) {
    if (run.asserted()) break;
    const auto deadline = std::chrono::steady_clock::now() + run.knobs.poll;
    if (gpu_wake.wait_until(mu, deadline) && std::chrono::steady_clock::now() < deadline) {
      continue;
    }
    check_gpu_heartbeats(ipc, run.now_seconds(), run.blocks);
    thermal_check(gpu);
    report_dma_errors(ipc);
    // A grid that ended by itself (a sticky error) serves nothing: leave the run.
    const cudaError_t q1 = rt.cudaStreamQuery(run.s1), q2 = rt.cudaStreamQuery(run.s2);
    if (run.asserted()) break;
    if (q1 != cudaErrorNotReady || q2 != cudaErrorNotReady) {
      spdlog::error("GPU kernels ended without a layout change: primary {}, secondary {}",
                    rt.cudaGetErrorString(q1), rt.cudaGetErrorString(q2));
      if (run.outcome) {
        *run.outcome = {true, q1 != cudaSuccess && q1 != cudaErrorNotReady ? q1 : q2};
      }
      break;
    }
  }
}

}  // namespace

void run_gpu_kernels(GPUDevice& gpu, DMASpace& /*dma*/, Mutex& mu, CondVar& gpu_wake,
                     CondVar& gpu_done, DmaRecord ipc_rec, int cpu_count, int min_queue_count,
                     const std::set<unsigned>& changed_qps, KernelLaunchOutcome* outcome) {
  KernelRun run{runtime(), IPCPage(ipc_rec.host), kernel_run_knobs(), gpu_done, outcome};
  if (outcome) *outcome = {};
  if (!run_may_start(run, cpu_count, changed_qps)) return;
  run.blocks = primary_block_count(gpu_multiprocessor_count());
  arm_run_words(run.ipc, run.blocks, run.now_seconds());
  if (!create_run_streams(run)) return;
  if (!prepare_grids(run, ipc_rec.device, cpu_count, min_queue_count)) return;
  if (!launch_grids(run, cpu_count, min_queue_count)) return;
  gpu_done.notify_all();
  run.rt.cudaStreamQuery(run.s1);
  run.rt.cudaStreamQuery(run.s2);
  supervise_grids(run, gpu, mu, gpu_wake);
  end_run(run);
}

}  // namespace zolva
