// The GPU thread and the layout kick.
//
// The GPU thread holds gpu_mutex except while it waits (idle on gpu_wake, the 500 ms waits of
// the kernel run, and parked after a GPU assertion). A kick raises the requested layout
// version and waits, on a predicate, until the thread has issued the launch of that version
// (gpu_launched_version), has ended, or has parked; so a spurious wake-up never ends a kick
// early, and no kick waits for a thread that will never answer.

#include <spdlog/spdlog.h>

#include <cstring>
#include <set>

#include "zolvaapiv2.pb.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/task_group.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/gpu_kernels.h"
#include "zolvaserver/gpu/runtime.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

int pd_relaunch_task(ZolvaPhysicalDrive& pd, std::set<unsigned>& changed_qps,
                     std::mutex& jobs_mutex) {
  pd.disable_pd();
  pd.setup_dblfwd();
  pd.reset_pd();
  std::lock_guard<std::mutex> lock(jobs_mutex);
  pd.reset_qps(changed_qps);
  return 0;
}

void gpu_thread_main(ZolvaService& s) {
  spdlog::info("gpu thread: started");
  if (s.gpu) s.gpu->set_current_device();
  std::unique_lock<std::mutex> lock(s.gpu_mutex);
  while (s.gpu_running) {
    const uint64_t requested = s.ipc_page.requested_version();
    const uint64_t applied = s.ipc_page.applied_version();
    if (requested == applied) {
      spdlog::debug("gpu thread: ipc version {}={}, waiting...", requested, applied);
      if (s.gpu) s.gpu->flush_unmap_queue();
      s.gpu_wake.wait(lock);
      continue;
    }
    s.apply_layout(lock);
    if (s.gpu_parked) break;
  }
  s.gpu_exited = true;
  s.gpu_done.notify_all();
  spdlog::info("gpu thread: exited");
}

void ZolvaService::apply_layout(std::unique_lock<std::mutex>& lock) {
  const uint64_t requested = ipc_page.requested_version();
  if (const int e = gpu_failed_error.load(); e != 0) {
    // A device that answers every call with its error launches nothing, and the drives' set-up
    // for it would only fail and take them out: leave everything as it is, release the kick.
    spdlog::error("gpu thread: version {} not launched: GPU failed: {}", requested,
                  gpu::cuda_error_string(e));
    ipc_page.store<uint64_t>(ipc::kAppliedVersion, requested);
    gpu_launch = {true, e};
    gpu_launched_version = requested;
    gpu_done.notify_all();
    return;
  }
  spdlog::debug("gpu thread: version {}->{}, prepare to launch gpu kernel",
                ipc_page.applied_version(), requested);
  for (const auto& [id, dg] : dg_map) {
    dg->refresh_state();
    config->update_dg(*dg);
  }
  save_config();
  if (notifier) {
    notifier->Notify({zvapiv2::ZOLVA_PD, zvapiv2::ZOLVA_DG, zvapiv2::ZOLVA_VD, zvapiv2::ZOLVA_CC});
  }

  unsigned char* page = ipc_page.bytes();
  std::vector<int32_t> newly_up;
  for (int32_t g = 0; g < static_cast<int32_t>(ipc::kGroups); ++g) {
    if (page[dgrec::current(g) + dgrec::kMembers] == 0 &&
        page[dgrec::pending(g) + dgrec::kMembers] != 0) {
      newly_up.push_back(g);
    }
  }
  // The kernels are stopped: nothing else reads or writes the two tables now.
  std::memcpy(page + ipc::kCurrentDgTable, page + ipc::kPendingDgTable,
              ipc::kGroups * ipc::kDgRecordBytes);
  ipc_page.store<uint64_t>(ipc::kAppliedVersion, requested);

  std::set<unsigned> changed_qps;
  for (int32_t g : newly_up) {
    auto it = dg_map.find(g);
    if (it == dg_map.end()) continue;
    it->second->reset_dg();
    setup_dg_queues(*it->second, *dma, changed_qps);
  }
  {
    std::mutex jobs_mutex;
    TaskGroup jobs;
    for (const auto& pd : pending_attach) {
      jobs.add([pd, &changed_qps, &jobs_mutex] {
        return pd_relaunch_task(*pd, changed_qps, jobs_mutex);
      });
    }
    jobs.wait();
  }
  pending_attach.clear();

  spdlog::debug("gpu thread: launch gpu kernel");
  gpu_launched_version = requested;
  run_gpu_kernels(*gpu, *dma, lock, gpu_wake, gpu_done, ipc_record, static_cast<int>(cpu_count),
                  static_cast<int>(min_queue_count), changed_qps, &gpu_launch);
  if (gpu_asserted()) {
    // The kernels' state stays for the diagnostic report. Park with gpu_mutex released, so
    // that kicks (which return at once in this state) and the pending-list appends go on.
    spdlog::error("gpu thread: GPU asserted, parked");
    gpu_parked = true;
    gpu_assert_parked.store(true);
    gpu_done.notify_all();
    gpu_wake.wait(lock, [this] { return !gpu_running; });
    return;
  }
  spdlog::debug("gpu thread: gpu kernel exited");
  if (gpu_launch.failed) {
    const int e = gpu_launch.cuda_error;
    spdlog::error("gpu thread: GPU kernel run failed: {}",
                  e > 0 ? gpu::cuda_error_string(e) : "launch failed");
    // A sticky error stays with this process's device: no later launch can succeed.
    if (gpu::cuda_error_is_sticky(e)) gpu_failed_error.store(e);
  }
  for (const auto& pd : pending_detach) pd->clear_dblfwd();
  pending_detach.clear();
  gpu->flush_unmap_queue();
}

bool ZolvaService::kick_gpu_thread(bool shutdown) {
  std::unique_lock<std::mutex> lock(gpu_mutex);
  last_kick_error = 0;
  if (!gpu_running) return true;
  if (gpu_parked || gpu_asserted()) {
    spdlog::warn("kick gpu thread skipped: GPU asserted");
    last_kick_error = -2;
    if (shutdown) {
      // No relaunch to wait for, but the thread must still leave its loop (a parked one
      // waits for exactly this), so that the caller's join ends.
      gpu_running = false;
      gpu_wake.notify_all();
    }
    return false;
  }
  if (gpu_failed_error.load() != 0 && !shutdown) {
    // The device answers every call with its error: a relaunch would only take the drives'
    // mappings down with it.
    spdlog::warn("kick gpu thread skipped: GPU failed: {}",
                 gpu::cuda_error_string(gpu_failed_error.load()));
    last_kick_error = -2;
    return false;
  }
  spdlog::debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) gpu_running = false;
  const uint64_t target = ipc_page.requested_version() + 1;
  ipc_page.store<uint64_t>(ipc::kRequestedVersion, target);
  gpu_wake.notify_all();
  gpu_done.wait(lock, [&] {
    return gpu_exited || gpu_parked || (!shutdown && gpu_launched_version >= target);
  });
  if (gpu_parked) {
    spdlog::warn("kick gpu thread End: GPU asserted");
    last_kick_error = -2;
    return false;
  }
  if (!shutdown && gpu_launch.failed)
    last_kick_error = gpu_launch.cuda_error > 0 ? gpu_launch.cuda_error : -1;

  for (const auto& [id, dg] : dg_map) dg->flush_vwc();
  if (!shutdown) {
    for (const auto& [id, dg] : dg_map) {
      const bool up = dg_state_is_up(dg->state);
      for (const auto& [vd_id, vd] : dg->vds) {
        if (up) {
          if (vd->started) {
            dg->resume_vd(*vd);
          } else {
            dg->start_vd(*vd);
          }
        } else if (vd->started) {
          dg->stop_vd(*vd);
        }
      }
    }
    for (const auto& [key, served] : cache_users) {
      auto it = vd_caches.find(served->key);
      if (it == vd_caches.end() || !it->second || !served->owner) continue;
      if (served->started && it->second->started) served->owner->setup_stripe_cache(*served, false);
    }
  }
  spdlog::debug("kick gpu thread End");
  return last_kick_error == 0;
}

}  // namespace zolva
