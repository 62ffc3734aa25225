// The GPU thread and the layout kick.
//
// The GPU thread holds gpu_thread.mutex except while it waits (idle on its wake, the 500 ms waits
// of the kernel run, and parked after a GPU assertion). A kick raises the requested layout version
// and waits, on a predicate, until the thread has issued the launch of that version
// (gpu_thread.launched_version), has ended, or has parked; so a spurious wake-up never ends a kick
// early, and no kick waits for a thread that will never answer.

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "zolvaapiv2.pb.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/task_group.h"
#include "zolvaserver/events/zolva_event_db.h"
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

namespace {

// Records the controller's failure (`failed`) or its return to service in the run's event log.
void record_gpu_event(const RaidContext& run, bool failed, int cuda_error) {
  const uint32_t index = run.gpu ? run.gpu->index() : 0;
  const std::string detail =
      failed ? fmt::format(
                   "Controller {} failed: {} (CUDA error {}). The GPU kernels are stopped until "
                   "the next change resets the GPU.",
                   index, gpu::cuda_error_string(cuda_error), cuda_error)
             : fmt::format(
                   "Controller {} has been reset after a failure; the GPU kernels run "
                   "again.",
                   index);
  if (failed) {
    spdlog::error(detail);
  } else {
    spdlog::warn(detail);
  }
  // The catalogue has no controller-failure type: the legacy type carries the text itself.
  if (run.events) {
    run.events->add_event(
        kLegacyEventCode,
        {{"component_type", "ctlr"}, {"component_id", std::to_string(index)}, {"detail", detail}});
  }
}

}  // namespace

void ZolvaService::run_gpu_thread(const RaidContext& run) {
  spdlog::info("gpu thread: started");
  if (run.gpu) run.gpu->set_current_device();
  MutexLock lock(gpu_thread.mutex);
  while (gpu_thread.running) {
    const uint64_t requested = ipc_page.requested_version();
    const uint64_t applied = ipc_page.applied_version();
    if (requested == applied) {
      spdlog::debug("gpu thread: ipc version {}={}, waiting...", requested, applied);
      if (run.gpu) run.gpu->flush_unmap_queue();
      gpu_thread.wake.wait(gpu_thread.mutex);
      continue;
    }
    apply_layout(run);
    if (gpu_thread.parked) break;
  }
  gpu_thread.exited = true;
  gpu_thread.done.notify_all();
  spdlog::info("gpu thread: exited");
}

void ZolvaService::apply_layout(const RaidContext& run) {
  // The kick that raised this version evaluated the groups' layout records and stored what
  // that changed; it handed the groups over in gpu_thread.groups and waits (gpu_thread.done)
  // until this launch is issued. After the kernel run (which ends when a later kick raises the
  // version, or on a failure) only the pending lists are touched.
  const uint64_t requested = ipc_page.requested_version();
  // The kick that met the error is answered with it; the next one resets the GPU.
  if (const int e = gpu_thread.failed_error.load();
      e != 0 && (requested == gpu_thread.failed_version || reset_gpu_for_relaunch(run) != 0)) {
    // A device that answers every call with its error launches nothing, and the drives' set-up
    // for it would only fail and take them out: leave everything as it is, release the kick.
    spdlog::error("gpu thread: version {} not launched: GPU failed: {}", requested,
                  gpu::cuda_error_string(e));
    ipc_page.store<uint64_t>(ipc::kAppliedVersion, requested);
    gpu_thread.groups.clear();
    gpu_thread.launch = {true, e};
    gpu_thread.launched_version = requested;
    gpu_thread.done.notify_all();
    return;
  }
  spdlog::debug("gpu thread: version {}->{}, prepare to launch gpu kernel",
                ipc_page.applied_version(), requested);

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
    auto it = gpu_thread.groups.find(g);
    if (it == gpu_thread.groups.end()) continue;
    it->second->reset_dg();
    setup_dg_queues(*it->second, *run.dma, changed_qps);
  }
  {
    std::mutex jobs_mutex;
    TaskGroup jobs;
    std::vector<std::shared_ptr<ZolvaPhysicalDrive>> lost;
    for (const auto& pd : gpu_thread.pending_attach) {
      jobs.add([pd, &changed_qps, &jobs_mutex, &lost] {
        const bool was_missing = pd->state == zvapi::PDS_MISSING;
        pd_relaunch_task(*pd, changed_qps, jobs_mutex);
        std::lock_guard<std::mutex> lock(jobs_mutex);
        if (!was_missing && pd->state == zvapi::PDS_MISSING) lost.push_back(pd);
        return 0;
      });
    }
    jobs.wait();
    for (const auto& pd : lost) gpu_thread.lost.push_back(pd);
  }
  gpu_thread.pending_attach.clear();
  // The groups go back to the kick before the launch releases it.
  gpu_thread.groups.clear();

  spdlog::debug("gpu thread: launch gpu kernel");
  gpu_thread.launched_version = requested;
  run_gpu_kernels(*run.gpu, *run.dma, gpu_thread.mutex, gpu_thread.wake, gpu_thread.done,
                  ipc_record, static_cast<int>(cpu_count), static_cast<int>(gpu_thread.queue_count),
                  changed_qps, &gpu_thread.launch);
  if (gpu_asserted()) {
    // The kernels' state stays for the diagnostic report. Park with the thread's mutex
    // released, so that kicks (which return at once in this state) and the pending-list appends
    // go on.
    spdlog::error("gpu thread: GPU asserted, parked");
    gpu_thread.parked = true;
    gpu_thread.assert_parked.store(true);
    gpu_thread.done.notify_all();
    while (gpu_thread.running) gpu_thread.wake.wait(gpu_thread.mutex);
    return;
  }
  spdlog::debug("gpu thread: gpu kernel exited");
  if (gpu_thread.launch.failed) {
    const int e = gpu_thread.launch.cuda_error;
    spdlog::error("gpu thread: GPU kernel run failed: {}",
                  e > 0 ? gpu::cuda_error_string(e) : "launch failed");
    // A sticky error stays with the device's context: no launch succeeds before a reset.
    if (gpu::cuda_error_is_sticky(e)) {
      gpu_thread.failed_error.store(e);
      gpu_thread.failed_version = ipc_page.requested_version();
      // Once per failure: relaunches that fail again before the GPU serves are not new ones.
      if (!gpu_thread.failure_reported) record_gpu_event(run, true, e);
      gpu_thread.failure_reported = true;
    }
  }
  for (const auto& pd : gpu_thread.pending_detach) pd->clear_dblfwd();
  gpu_thread.pending_detach.clear();
  run.gpu->flush_unmap_queue();
}

int ZolvaService::reset_gpu_for_relaunch(const RaidContext& run) {
  const int error = gpu_thread.failed_error.load();
  spdlog::warn("gpu thread: resetting the GPU after: {}", gpu::cuda_error_string(error));
  // The device tables go with the old context: their slots are only forgotten.
  free_device_tables();
  GPUDevice* gpu = run.gpu.get();
  DMASpace* dma = run.dma.get();
  if (!gpu || !dma || gpu->reset_device() != 0 || dma->refresh_device_addresses() != 0) {
    spdlog::error("gpu thread: GPU reset failed");
    return -5;
  }
  ipc_record = dma->ipc_page();
  // Every queue-pair entry held old device addresses: the launch sets up those it serves.
  reset_nvme_qps();
  if (copy_tables_to_device(*dma) != 0) {
    spdlog::error("gpu thread: GPU reset failed: the device tables cannot be copied");
    return -5;
  }
  // The new context knows no group: each is taken up as newly up (driver reset, queue
  // records), and each active member attached again (doorbells, queue pairs).
  unsigned char* page = ipc_page.bytes();
  for (int32_t g = 0; g < static_cast<int32_t>(ipc::kGroups); ++g) {
    page[dgrec::current(g) + dgrec::kMembers] = 0;
  }
  for (const auto& [id, dg] : gpu_thread.groups) {
    for (const auto& member : dg->members) {
      if (!member || !pd_state_is_active(member->state)) continue;
      if (std::find(gpu_thread.pending_attach.begin(), gpu_thread.pending_attach.end(), member) ==
          gpu_thread.pending_attach.end())
        gpu_thread.pending_attach.push_back(member);
    }
  }
  gpu_thread.failed_error.store(0);
  gpu_thread.was_reset = true;
  spdlog::warn("gpu thread: GPU reset, relaunching the kernels of every group");
  return 0;
}

void ZolvaService::prepare_layout() {
  // What the evaluation finds (a member that dropped out marked stale, a group's new state),
  // with a change the kicking step left open, is ended here once. A call that ended its change
  // before its kick has stored the rest already.
  const bool changed = array.refresh_group_states();
  if (changed || array.change_open()) array.end_change();
}

void ZolvaService::take_out_lost_drives(
    const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& lost) {
  array.take_out_lost_members(lost);
  // The groups' evaluation marks each such member stale (it missed what the group wrote
  // since) and ends the change.
  prepare_layout();
}

int ZolvaService::relaunch_layout(bool shutdown,
                                  std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& lost) {
  MutexLock lock(gpu_thread.mutex);
  if (!gpu_thread.running) return 1;
  if (gpu_thread.parked || gpu_asserted()) {
    spdlog::warn("kick gpu thread skipped: GPU asserted");
    last_kick_error = -2;
    if (shutdown) {
      // No relaunch to wait for, but the thread must still leave its loop (a parked one
      // waits for exactly this), so that the caller's join ends.
      gpu_thread.running = false;
      gpu_thread.wake.notify_all();
    }
    return -1;
  }
  spdlog::debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) gpu_thread.running = false;
  if (!shutdown) {
    gpu_thread.groups = array.groups_for_gpu_thread();
    gpu_thread.queue_count = array.min_queue_count();
  }
  const uint64_t target = ipc_page.requested_version() + 1;
  ipc_page.store<uint64_t>(ipc::kRequestedVersion, target);
  gpu_thread.wake.notify_all();
  while (!(gpu_thread.exited || gpu_thread.parked ||
           (!shutdown && gpu_thread.launched_version >= target))) {
    gpu_thread.done.wait(gpu_thread.mutex);
  }
  // A thread that left without taking the layout up gives nothing back either.
  gpu_thread.groups.clear();
  lost.swap(gpu_thread.lost);
  gpu_thread.lost.clear();
  if (gpu_thread.parked) {
    spdlog::warn("kick gpu thread End: GPU asserted");
    last_kick_error = -2;
    return -1;
  }
  if (!shutdown && gpu_thread.launch.failed)
    last_kick_error = gpu_thread.launch.cuda_error > 0 ? gpu_thread.launch.cuda_error : -1;
  if (gpu_thread.was_reset && !shutdown && !gpu_thread.launch.failed) {
    gpu_thread.was_reset = false;
    gpu_thread.failure_reported = false;
    record_gpu_event(array.handles(), false, 0);
  }
  return 0;
}

bool ZolvaService::kick_gpu_thread(bool shutdown) {
  last_kick_error = 0;
  bool serves = false;
  {
    MutexLock lock(gpu_thread.mutex);
    if (!gpu_thread.running) return true;
    serves = !gpu_thread.parked && !gpu_asserted();
  }
  // The layout is evaluated here, where the array is held, not by the GPU thread (a parked
  // one takes none up).
  if (!shutdown && serves) prepare_layout();
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> lost;
  int launched = relaunch_layout(shutdown, lost);
  // A drive lost at the set-up is in the layout just launched: the layout without it follows.
  // Each round attaches only what the one before left pending, so two more are plenty.
  for (int round = 0; launched == 0 && !lost.empty() && round < 2; ++round) {
    take_out_lost_drives(lost);
    lost.clear();
    launched = relaunch_layout(shutdown, lost);
  }
  if (launched == 1) return true;
  if (launched < 0) return false;

  array.flush_group_caches();
  if (!shutdown) {
    array.run_vds_as_groups_stand();
    array.reattach_stripe_caches();
  }
  spdlog::debug("kick gpu thread End");
  return last_kick_error == 0;
}

}  // namespace zolva
