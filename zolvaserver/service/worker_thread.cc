// The worker thread: once a second it takes up what the GPU kernels reported in the IPC page
// (failed and missing drives, init/resync/rebuild progress), replaces failed members by hot
// spares, runs the consistency-check schedule, polls SMART every 32nd pass and trims the event
// store every 8th; after each pass, outside the service lock, the diagnostic report.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "zolvaapiv2.pb.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The worker's lock for one pass: taken when it is free; when it is not, waited for only once
// the worker has gone `worker_block_after_s` whole seconds without a pass (since `last_run`).
// True when the lock is held (the caller releases it).
bool take_pass_lock(Mutex& mutex, int64_t last_run) ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true, mutex) {
  if (mutex.try_lock()) return true;
  if (steady_seconds() - last_run <= service_knobs().worker_block_after_s) return false;
  if (service_knobs().on_worker_waits_for_lock) service_knobs().on_worker_waits_for_lock();
  mutex.lock();
  return true;
}

}  // namespace

void ZolvaService::run_worker_thread(const RaidContext& run) {
  spdlog::info("worker thread: started");
  if (run.gpu) run.gpu->set_current_device();
  int64_t last_run = steady_seconds();
  while (worker_running.load()) {
    if (take_pass_lock(array.mutex(), last_run)) {
      last_run = steady_seconds();
      try {
        worker_pass_work(worker_pass.load());
      } catch (const std::exception& e) {
        spdlog::error("worker thread: pass failed: {}", e.what());
      }
      array.mutex().unlock();
    }
    try {
      generate_diag_report(run.gpu.get());
    } catch (const std::exception& e) {
      // The report is attempted once per assertion, also when it could not be made.
      spdlog::error("Failed to get diag report: {}", e.what());
      if (ipc_page.valid()) ipc_page.store<uint8_t>(ipc::kAssertHandled, 1);
    } catch (...) {
      spdlog::error("Failed to get diag report");
      if (ipc_page.valid()) ipc_page.store<uint8_t>(ipc::kAssertHandled, 1);
    }
    // Sleep one period, in slices, so that Shutdown's join does not wait the whole period.
    const auto until = std::chrono::steady_clock::now() + service_knobs().worker_period;
    while (worker_running.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
    worker_pass.fetch_add(1);
  }
  if (service_knobs().on_worker_exit) service_knobs().on_worker_exit();
  spdlog::debug("worker thread: exited");
}

void ZolvaService::worker_pass_work(uint64_t pass) {
  // A change that an earlier save could not store is stored as soon as a save succeeds.
  if (array.unsaved()) array.retry_unsaved(pass);
  bool changed = check_gpu_reported_failures() != 0;
  changed = update_rebuild_progress() || changed;
  changed = replace_failed_pds() != 0 || changed;
  changed = run_cc_schedule() || changed;
  changed = poll_pd_changes(pass) != 0 || changed;
  // Each step that changed the array left its change open: the kick's evaluation of the groups
  // ends them all with one save, and what no kick ended is ended here.
  if (changed) kick_gpu_thread(false);
  array.end_open_change();
  if (ZolvaEventDB* events = array.handles().events.get();
      pass % 8 == 0 && events && events->count_events() > 1000) {
    events->purge_events(0, -1);
  }
}

int ZolvaService::check_gpu_reported_failures() {
  int result = 0;
  for (const auto& [guid, pd] : array.pds()) {
    if (pd->dg_id < 0 || !pd_state_is_active(static_cast<int32_t>(pd->state))) continue;
    if (pd->instance < 0 || pd->instance >= static_cast<int32_t>(ipc::kInstances)) continue;
    const uint32_t gpu_state = ipc_page.load<uint32_t>(ipc::kPdState + 4 * pd->instance);
    if (gpu_state == zvapi::PDS_FAILED) {
      spdlog::warn("DG{}/PD{}(Inst:{}) failed reported by GPU", pd->dg_id, pd->pd_id, pd->instance);
      if (!array.drive_failed_by_gpu(*pd)) continue;
      array.open_change();
      result = 1;
    } else if (gpu_state == zvapi::PDS_MISSING) {
      // The removal gives the instance up: the texts name the one the GPU reported.
      const int32_t instance = pd->instance;
      spdlog::warn("DG{}/PD{}(Inst:{}) missing reported by GPU", pd->dg_id, pd->pd_id, instance);
      if (const RaidArray::DriveStep removed = array.drive_removed(*pd); !removed.refusal.ok()) {
        spdlog::warn("PD{}(Inst:{}): hot-remove failed: {}", pd->pd_id, instance, removed.rc);
        continue;
      }
      spdlog::info("PD{}(Inst:{}): hot-removed", pd->pd_id, instance);
      append_pending_detach(pd);
      array.open_change();
      result = 1;
    }
  }
  return result;
}

bool ZolvaService::update_rebuild_progress() {
  const RaidArray::BackgroundStep step =
      array.record_background_progress(ipc_page.background_report());
  if (!step.seen) return false;
  if (step.sync) {
    if (ResourceUpdateNotifier* n = array.handles().notifier.get()) n->Notify({zvapiv2::ZOLVA_DG});
    if (!step.finished) return false;
    array.open_change();
    return true;
  }
  if (ResourceUpdateNotifier* n = array.handles().notifier.get())
    n->Notify({zvapiv2::ZOLVA_PD, zvapiv2::ZOLVA_DG});
  if (!step.finished) return false;
  array.open_change();
  return true;
}

int ZolvaService::replace_failed_pds() {
  int result = 0;
  for (const auto& [dg_id, dg] : array.dgs()) {
    if (dg->state != zvapi::DGS_DEGRADED && dg->state != zvapi::DGS_PARTIALLY_DEGRADED &&
        dg->state != zvapi::DGS_RECOVERY) {
      continue;
    }
    std::set<std::string> spares;
    if (array.spares().choose(dg_id, dg->required_pd_sects(), spares) < 0) continue;
    for (size_t i = 0; i < dg->members.size() && !spares.empty(); ++i) {
      const std::shared_ptr<ZolvaPhysicalDrive> member = dg->members[i];
      if (!member || pd_state_is_active(static_cast<int32_t>(member->state))) continue;
      // The administrator is replacing it already: the new drive is being set up.
      if (array.is_being_replaced(member->pd_id)) continue;
      const std::string guid = *spares.begin();
      const RaidArray::SpareTakeover taken = array.take_over_spare(*dg, member, guid);
      if (taken.refusal.code == ArrayCode::kNotFound) {
        spares.erase(guid);
        continue;
      }
      if (!taken.refusal.ok()) continue;
      append_pending_attach(taken.spare);
      append_pending_detach(member);
      array.open_change();
      spares.erase(guid);
      result = 1;
    }
  }
  return result;
}

bool ZolvaService::run_cc_schedule() {
  const RaidContext& handles = array.handles();
  if (!handles.cc_manager) return false;
  if (!handles.cc_manager->update_progress(array.dg_view(), ipc_page, handles.gpu.get()))
    return false;
  array.open_change();
  return true;
}

int ZolvaService::poll_pd_changes(uint64_t pass) {
  if (pass % 32 != 0) return 0;
  return array.check_drives_smart() ? 1 : 0;
}

}  // namespace zolva
