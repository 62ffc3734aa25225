// Service initialisation and shutdown: Initialize (every acquired resource has its undo action
// on `cleaner`), the per-drive start-up job, the shutdown check and Shutdown.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zolvaapiv2.pb.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/map_order.h"
#include "zolvaserver/base/task_group.h"
#include "zolvaserver/base/zolva_server_config.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/driver_kernel_memory.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/gpu_kernels.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/ondisk/config_uuid.h"
#include "zolvaserver/ondisk/copy_choice.h"
#include "zolvaserver/platform/disk_volumes.h"
#include "zolvaserver/platform/hags.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/config_damage.h"
#include "zolvaserver/raid/config_invariants.h"
#include "zolvaserver/raid/dg_state_machine.h"
#include "zolvaserver/raid/disk_copies.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/stored_group_check.h"
#include "zolvaserver/raid/virtual_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

// A stored drive's start-up job: builds the drive of `conf` with `context` (the array's
// handles, copied by the starting thread under the lock) and puts it into `built` (under
// `jobs_mutex`); an entry no drive can be made of is left out with an error notice. It touches
// no state of the array: the starting thread enters the built drives and checks their copies
// against `stored` once all are built. 0, or -5 when no drive object could be made.
int pd_init_task(const RaidContext& context, zvapi::PhysicalDriveConfig conf,
                 const zvapi::ZolvaConfig& stored, std::mutex& jobs_mutex,
                 std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& built) {
  std::shared_ptr<ZolvaPhysicalDrive> pd(create_physical_drive(context, conf));
  if (!pd) {
    // Only an entry of a kind this build does not know gives no object: it is left out, its
    // entry kept as it is, and the groups that name it are left out in turn.
    spdlog::error("Failed to initialize PD{}", conf.pd_id());
    if (context.events) {
      context.events->add_notice(30, "PD" + std::to_string(conf.pd_id()),
                                 "PD" + std::to_string(conf.pd_id()) + " (" + conf.guid() +
                                     ") is left out of service: its kind " +
                                     std::to_string(conf.pd_type()) + " is unknown");
    }
    return -5;
  }
  // The copies are checked once every drive is built (start_drives): which configuration UUID
  // counts is settled from all of them first.
  (void)stored;
  std::lock_guard<std::mutex> lock(jobs_mutex);
  built.push_back(std::move(pd));
  return 0;
}

}  // namespace

int ZolvaService::Initialize() {
  MutexLock service_lock(array.mutex());
  // Declared after the lock, so that it runs (on failure) before the lock is released.
  auto scope = std::make_unique<ShutdownCleaner>();
  scope->add([this] { cleaner->run(); });
  if (initialized.load()) {
    scope->clear();
    return -103;
  }
  int result = 0;
  try {
    result = initialize_steps();
  } catch (const std::exception& e) {
    spdlog::error("Initialize failed: {}", e.what());
    result = -1;
  }
  if (result == 0) {
    scope->clear();
    initialized.store(true);
  }
  try {
    scope.reset();
  } catch (const std::exception& e) {
    spdlog::error("Initialize: undo action failed: {}", e.what());
  }
  return result;
}

int ZolvaService::initialize_steps() {
  // The run's handles are the array's once they are all made (set_run_handles). Until their
  // undo step each is held by the undo list as well, so that they go in the reverse order of
  // their making, after the device tables.
  std::shared_ptr<ZolvaEventDB> event_db = ZolvaEventDB::GetInstance();
  if (!event_db) {
    // The volumes do not wait for the log: the service serves without its event store (the
    // event calls answer that it is not there), and says so.
    spdlog::error("Failed to initialize event DB");
    spdlog::error(
        "The service runs without its event store: no event is recorded until it "
        "can be opened at a later start");
  } else {
    cleaner->add([held = event_db]() mutable { held.reset(); });
  }

  std::shared_ptr<CCManager> cc_manager =
      CCManager::GetInstance(array.store_owner(), array.handles().notifier, event_db);
  if (!cc_manager) {
    spdlog::error("Failed to initialize CC manager");
    return -22;
  }
  cleaner->add([held = cc_manager]() mutable { held.reset(); });

  const uint32_t gpu_index = service_knobs().gpu_index;
  // The GPU check's refusal is kept for the answers of the calls (check_ready, ServiceStatus).
  auto refuse = [this](std::string why) {
    MutexLock lock(gpu_refusal_mutex);
    gpu_refusal = std::move(why);
  };
  refuse({});
  {
    ZolvaServerConfig settings;
    if (settings.get_bool("tcc")) {
      bool reboot = false;
      std::string why;
      if (!GPUDevice::set_tcc_mode(gpu_index, reboot, &why)) {
        refuse(why);
        return -22;
      }
      if (reboot) tcc_reboot_pending.store(true);
    } else if (settings.get_bool("hags")) {
      bool changed = false;
      enable_hags(changed);
      if (changed) hags_reboot_pending.store(true);
    }
  }
  if (tcc_reboot_pending.load() || hags_reboot_pending.load()) return -22;

  std::shared_ptr<KernelMemory> kernel_memory = make_driver_kernel_memory(array.handles().kernel);
  std::string why;
  std::shared_ptr<GPUDevice> gpu = GPUDevice::create(kernel_memory, gpu_index, &why);
  if (!gpu) {
    spdlog::error("Failed to get GPU device");
    refuse(why);
    return -22;
  }
  cleaner->add([held = gpu]() mutable { held.reset(); });

  std::shared_ptr<DMASpace> dma = setup_dma_pools(kernel_memory, gpu);
  if (!dma) {
    spdlog::error("Failed to setup host DMA memory");
    // The GPU's refusal of the memory, when that was the cause (else the kernel driver's pools).
    if (std::string map_error = gpu->last_map_error(); !map_error.empty()) refuse(map_error);
    return -12;
  }
  cleaner->add([held = dma]() mutable { held.reset(); });

  if (copy_tables_to_device(*dma) != 0) {
    spdlog::error("Failed to init GPU device resources");
    return -12;
  }
  cleaner->add([] { free_device_tables(); });

  ipc_record = dma->ipc_page();
  ipc_page = IPCPage(ipc_record.host);
  ipc_page.reset();  // bytes 0..4095 zero, the reported drive group (2752) 0xFFFF

  // The drives and groups of this run are built with the handles the start has now.
  array.set_run_handles(dma, gpu, event_db, cc_manager);
  cleaner->add([this] {
    array.mutex().assert_held();  // the cleaner runs under it (Initialize's undo, Shutdown)
    array.drop_run_handles();
  });

  apply_led_config();
  std::this_thread::sleep_for(service_knobs().init_settle);

  if (int r = start_drives(); r != 0) return r;
  if (int r = start_drive_groups(); r != 0) return r;
  array.link_stored_caches();

  save_config_and_notify();
  array.load_spares();

  {
    MutexLock gpu_lock(gpu_thread.mutex);
    gpu_thread.running = true;
    gpu_thread.exited = false;
    gpu_thread.parked = false;
    gpu_thread.was_reset = false;
    gpu_thread.failure_reported = false;
  }
  gpu_thread.assert_parked.store(false);
  gpu_thread.failed_error.store(0);
  ipc_page.store<uint32_t>(ipc::kAssert, 0);
  ipc_page.store<uint8_t>(ipc::kAssertHandled, 0);
  // After an assertion the kernel run returns instead of sleeping for good holding its mutex;
  // the GPU thread parks itself with the mutex released (gpu_thread.cc).
  if (!kernel_run_knobs().park) kernel_run_knobs().park = [] {};
  // Each thread runs with the handles of this run, copied here as a drive copies its own.
  gpu_thread.thread = std::thread([this, run = array.handles()] { run_gpu_thread(run); });
  worker_running.store(true);
  worker_thread = std::thread([this, run = array.handles()] { run_worker_thread(run); });

  if (!array.dg_view().empty()) kick_gpu_thread(false);
  return 0;
}

void ZolvaService::apply_led_config() {
  ZolvaLedManager* led_manager = array.handles().led_manager.get();
  if (!led_manager) return;
  const zvapi::ZolvaConfig& stored = array.store().conf();
  if (stored.has_led_conf() && !stored.led_conf().auto_import()) {
    led_manager->set_config(stored.led_conf());
    return;
  }
  zvapi::LedConfig led;
  if (led_manager->load_config(led) == 0) {
    led_manager->set_config(led);
    array.store_led_config(led);
  }
}

void ZolvaService::build_drives() {
  array.fill_drive_keys();
  const auto& entries = array.store().conf().pd_map_v3();
  // The jobs read the configuration (the epoch and UUID their drives are checked against)
  // while this thread holds array.mutex() and waits for them: nothing changes it meanwhile.
  const zvapi::ZolvaConfig& stored = array.store().conf();
  // The handles the drives are built with, copied under the lock for the jobs.
  const RaidContext context = array.handles();
  std::mutex jobs_mutex;
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> built;
  TaskGroup jobs;
  for (int32_t key : sorted_keys(entries)) {
    zvapi::PhysicalDriveConfig copy = entries.at(key);
    jobs.add([copy, &context, &stored, &jobs_mutex, &built] {
      return pd_init_task(context, copy, stored, jobs_mutex, built);
    });
  }
  // A drive that cannot be built is left out (logged by its job); every other one serves.
  if (const ErrnoResult r = jobs.wait(); r < 0) {
    spdlog::error("Initialize: some PD got error: {}; those PDs are left out", r);
  }
  array.enter_started_drives(built);
}

void ZolvaService::release_drives() {
  TaskGroup jobs;
  for (auto& drive : array.take_all_drives()) {
    jobs.add([drive = std::move(drive)]() mutable {
      drive.reset();
      return 0;
    });
  }
  jobs.wait();
}

int ZolvaService::start_drives() {
  build_drives();
  if (array.store().conf().uuid_low() == 0 && array.store().conf().uuid_high() == 0) {
    array.adopt_config_uuid();
  } else {
    switch (adopt_copies_for_foreign_uuid()) {
      case FileUuid::kCarried:
        break;
      case FileUuid::kTaken:
        release_drives();
        build_drives();
        break;
      case FileUuid::kUndecided:
        return -22;  // nothing is checked, marked or written: the administrator chooses
    }
  }
  check_drive_copies();
  if (adopt_newer_copy()) {
    // The drives are built again from the configuration taken: their entries, flags and
    // markers are its own, and a drive it no longer names is not served.
    release_drives();
    build_drives();
    check_drive_copies();
  }
  // The slot a drive sits in is taken afresh at every start.
  array.store_started_drives();
  return 0;
}

void ZolvaService::check_drive_copies() {
  for (const auto& pd : array.check_drive_copies()) {
    if (pd->pd_type == zvapi::PDT_NVME_PCI && (pd->flags & zvapi::PDF_USED) != 0) {
      spdlog::info("PD{} is missing during init, light missing LED", pd->pd_id);
      if (ZolvaLedManager* leds = array.handles().led_manager.get())
        leds->set_pd_led(make_led_target(*pd), zvapi::LP_FAILURE);
    }
  }
}

// Takes `from` as the configuration: the consistency-check part stays (the consistency-check
// manager holds its object since its start); the drive keys go (the copies carry none, and the
// file they were in is not trusted).
void ZolvaService::take_config_from_copy(zvapi::ZolvaConfig from) {
  from.clear_sed_conf();
  from.clear_cc_conf();
  array.take_stored(std::move(from));
}

ZolvaService::FileUuid ZolvaService::adopt_copies_for_foreign_uuid() {
  const zvapi::ZolvaConfig& conf = array.store().conf();
  std::vector<CopyCandidate> candidates;
  std::vector<std::pair<std::string, ConfigCopy>> copies;  // drive guid, its copy
  for (const auto& [guid, pd] : array.pds()) {
    std::optional<ConfigCopy> copy = pd->valid_copy();
    if (!copy) continue;
    if (copy->header.uuid_low == conf.uuid_low() && copy->header.uuid_high == conf.uuid_high()) {
      return FileUuid::kCarried;  // a drive carries the file's configuration: it is its own
    }
    candidates.push_back(
        CopyCandidate{copy->uuid_text, copy->config.config_epoch(), copy->header.write_time});
    copies.emplace_back(guid, std::move(*copy));
  }
  if (copies.empty()) return FileUuid::kCarried;  // no copy to judge the file by
  // No drive carries zolva.conf's configuration, and some carry another: the file is damaged
  // (its UUID changed), not every drive foreign.
  const std::string file_uuid = config_uuid_text(conf);
  const CopyChoiceResult choice = choose_config_copy(candidates);
  std::string notice;
  if (choice.chosen) {
    const auto& [guid, copy] = copies[*choice.chosen];
    size_t carried = 0;
    for (const CopyGroup& group : choice.groups) {
      if (group.uuid == copy.uuid_text) carried = group.copies.size();
    }
    notice = "zolva.conf was damaged (its config UUID " + file_uuid +
             " is carried by no drive) and is not used: the service starts with config " +
             copy.uuid_text + " (epoch " + std::to_string(copy.config.config_epoch()) +
             ") from the copy on PD" + std::to_string(array.pd_view().at(guid)->pd_id) +
             ", carried by " + std::to_string(carried) + " of " + std::to_string(copies.size()) +
             " drives with copies. The drives' copies hold no drive keys: enter the keys of "
             "self-encrypting drives again with `zolvactl edit config sed`";
    if (set_damaged_config_aside(get_zolva_conf_path(), notice)) {
      take_config_from_copy(copy.config);
      // Written at once: a start cut short finds the configuration taken, not no file.
      array.save_store_without_drives();
      spdlog::error("{}", notice);
      if (ZolvaEventDB* events = array.handles().events.get())
        events->add_notice(30, "zolva.conf", notice);
      return FileUuid::kTaken;
    }
  }
  std::string groups;
  for (const CopyGroup& group : choice.groups) {
    if (!groups.empty()) groups += "; ";
    groups += "config " + group.uuid + " on";
    for (size_t i : group.copies) {
      groups += " PD" + std::to_string(array.pd_view().at(copies[i].first)->pd_id);
    }
  }
  notice = "zolva.conf's config UUID " + file_uuid +
           " is carried by no drive, and no one config among the drives' copies can be taken (" +
           groups +
           "): the service does not start its drives, and neither zolva.conf nor any copy is "
           "written. Stop the service and choose the configuration with `zolvactl restore config`";
  spdlog::error("{}", notice);
  if (ZolvaEventDB* events = array.handles().events.get())
    events->add_notice(30, "zolva.conf", notice);
  return FileUuid::kUndecided;
}

bool ZolvaService::adopt_newer_copy() {
  std::optional<RaidArray::DriveCopy> from = array.take_newest_drive_copy();
  if (!from) return false;
  const zvapi::ZolvaConfig& conf = array.store().conf();
  zvapi::ZolvaConfig taken = std::move(from->config);
  const std::string file_epoch = std::to_string(conf.config_epoch());
  const std::string copy_epoch = std::to_string(taken.config_epoch());
  std::string detail;
  if (std::string problem = check_config_invariants(taken); !problem.empty()) {
    // Nothing to take: the groups start from the file, dirty, so that every member is made
    // consistent again from the group before it is trusted.
    array.mark_stored_groups_dirty();
    detail = "zolva.conf (epoch " + file_epoch + ") is older than the configuration copy of PD" +
             std::to_string(from->pd_id) + " (epoch " + copy_epoch + "), which cannot be taken (" +
             problem + "): the groups start from zolva.conf and are resynchronised";
    spdlog::error("{}", detail);
    if (ZolvaEventDB* events = array.handles().events.get())
      events->add_notice(30, "zolva.conf", detail);
    return false;
  }
  // Kept from the file: the drive keys (the copies carry none) and the consistency-check part,
  // whose object and values the consistency-check manager holds since its start.
  if (conf.has_sed_conf()) {
    *taken.mutable_sed_conf() = conf.sed_conf();
  } else {
    taken.clear_sed_conf();
  }
  taken.clear_cc_conf();
  array.take_stored(std::move(taken));
  detail = "zolva.conf (epoch " + file_epoch + ") is older than the configuration copy of PD" +
           std::to_string(from->pd_id) + " (epoch " + copy_epoch +
           "): saves that could not write the file wrote the drives' copies; the service "
           "starts with the copy";
  spdlog::warn("{}", detail);
  if (ZolvaEventDB* events = array.handles().events.get())
    events->add_notice(20, "zolva.conf", detail);
  return true;
}

namespace {

// Per drive guid, the one group that may have it: of several groups naming one drive, the
// group the drive itself names (its dg_id), else the lowest id.
std::map<std::string, int32_t> member_owners(const zvapi::ZolvaConfig& conf,
                                             const RaidArray::PdView& drives) {
  std::map<std::string, std::set<int32_t>> claims;
  for (const auto& [id, dg] : conf.dg_map()) {
    for (const auto& [position, guid] : dg.physical_drives_map()) claims[guid].insert(id);
  }
  std::map<std::string, int32_t> owner;
  for (const auto& [guid, ids] : claims) {
    auto drive = drives.find(guid);
    const bool named = drive != drives.end() && ids.count(drive->second->dg_id) != 0;
    owner[guid] = named ? drive->second->dg_id : *ids.begin();
  }
  return owner;
}

}  // namespace

int ZolvaService::start_drive_groups() {
  const auto& groups = array.store().conf().dg_map();
  const std::map<std::string, int32_t> owner = member_owners(array.store().conf(), array.pd_view());
  for (int32_t id : sorted_keys(groups)) {
    const zvapi::DriveGroupConfig stored = groups.at(id);
    const std::string reason = start_drive_group(id, stored, owner);
    if (!reason.empty()) leave_group_out(id, reason);
  }
  return 0;
}

std::string ZolvaService::start_drive_group(int32_t id, const zvapi::DriveGroupConfig& stored,
                                            const std::map<std::string, int32_t>& owner) {
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> members(stored.physical_drives_map_size());
  std::vector<uint64_t> member_sects(members.size(), 0);
  for (const auto& [position, guid] : stored.physical_drives_map()) {
    auto it = array.pds().find(guid);
    if (it == array.pds().end()) {
      spdlog::error("Device not found: guid = " + guid);
      return "member " + std::to_string(position) + " (" + guid + ") is not a drive in service";
    }
    if (position < 0 || static_cast<size_t>(position) >= members.size() || members[position]) {
      return "invalid member position " + std::to_string(position);
    }
    if (auto o = owner.find(guid); o != owner.end() && o->second != id) {
      return "member " + std::to_string(position) + " (" + guid + ") belongs to DG" +
             std::to_string(o->second);
    }
    spdlog::debug("Found disk[" + std::to_string(position) + "] with SubNQN: " + guid);
    members[position] = it->second;
    if (it->second->state != zvapi::PDS_MISSING) member_sects[position] = it->second->nr_sects;
  }
  if (std::string fault = check_stored_group(id, stored, member_sects); !fault.empty()) {
    return fault;
  }
  std::shared_ptr<ZolvaDriveGroup> dg =
      create_dg(id, stored.mode(), stored.block_num(), members, array.handles(), stored.flags(),
                stored.uuid(), stored.sync_pos(), stored.init_type(), stored.rebuild_speed());
  if (!dg) return "the group object cannot be made";
  dg->set_rebuild_speed(stored.rebuild_speed());
  // The VDs are placed before the group is created in the kernel driver (placing one is
  // bookkeeping only), so that a VD that does not fit leaves nothing to undo.
  std::map<VdKey, ZolvaVirtualDrive*> caches;
  const auto& vds = stored.virtual_drives_map();
  for (int32_t i = 0; i < static_cast<int32_t>(vds.size()); ++i) {
    auto vit = vds.find(i);
    ZolvaVirtualDrive* vd = vit == vds.end() ? nullptr : dg->create_vd(vit->second);
    // A VD that cannot be placed would be hidden and its blocks handed out again.
    if (!vd) return "VD" + std::to_string(i) + " cannot be placed in the group";
    if (vit->second.cache_dg_vd_id() >= 0) {
      caches[static_cast<VdKey>(vit->second.cache_dg_vd_id())] = vd;
    }
  }
  if (ErrnoResult r = dg->start_dg(); r < 0) {
    spdlog::error("Failed to create DG{}: {}", id, r);
    dg->withdraw_layout();
    return "the kernel driver refused the group (" + std::to_string(r.value()) + ")";
  }
  array.enter_started_group(dg, caches);
  // The GPU thread does not run yet: the first launch attaches the active members.
  for (const auto& member : dg->members) {
    if (member && pd_state_is_active(member->state)) append_pending_attach(member);
  }
  return {};
}

void ZolvaService::leave_group_out(int32_t id, const std::string& reason) {
  spdlog::error("DG{} is left out of service: {}", id, reason);
  array.note_left_out_group(id, reason);
  ZolvaEventDB* event_db = array.handles().events.get();
  if (!event_db) return;
  event_db->add_event(
      static_cast<uint64_t>(dg_state_event_code(zvapi::DGS_OFFLINE)),
      {{"dg_id", std::to_string(id)}, {"st_old", dg_state_text(zvapi::DGS_UNKNOWN)}});
  event_db->add_notice(30, "DG" + std::to_string(id),
                       "DG" + std::to_string(id) + " is left out of service: " + reason);
}

void ZolvaService::report_config_damage(const std::string& notice) {
  MutexLock lock(array.mutex());
  if (ZolvaEventDB* event_db = array.handles().events.get()) {
    event_db->add_notice(30, "zolva.conf", notice);  // logged at error level with it
  } else {
    spdlog::error("{}", notice);
  }
}

void ZolvaService::report_unrestored_copies() {
  const std::vector<DiskConfigCopy> copies = find_disk_config_copies();
  if (copies.empty()) return;
  std::string drives;
  for (const DiskConfigCopy& copy : copies) {
    if (!drives.empty()) drives += ", ";
    drives += copy.disk + " (config " + copy.uuid_text + ")";
  }
  const std::string detail =
      "zolva.conf does not exist: the service starts with an empty configuration, although "
      "drives carry configuration copies: " +
      drives +
      ". To restore one, stop the service and run `zolvactl restore config`; the copies are "
      "left as they are";
  MutexLock lock(array.mutex());
  if (ZolvaEventDB* event_db = array.handles().events.get()) {
    event_db->add_notice(20, "zolva.conf", detail);  // logged at warning level with it
  } else {
    spdlog::warn("{}", detail);
  }
}

bool ZolvaService::PrepareShutdown() {
  MutexLock lock(array.mutex());
  if (!initialized.load()) return true;
  if (gpu_asserted()) {
    spdlog::warn("GPU Asserted: Force shutdown required.");
    return false;
  }
  if (const std::optional<RaidArray::BusyVd> busy = array.first_busy_vd()) {
    spdlog::warn("DG{}/VD{} busy; Abort shutdown!", busy->dg_id, busy->vd_id);
    return false;
  }
  return true;
}

void ZolvaService::Shutdown() {
  MutexLock lock(array.mutex());
  if (!initialized.load()) return;
  if (gpu_asserted()) {
    spdlog::warn("GPU Asserted: Force shutdown required.");
    return;
  }
  // From here on device events find the service stopping: the handlers do nothing, so that
  // none restarts what the steps below take down while the lock is released for the join.
  stopping.store(true);
  for (const auto& [dg_id, dg] : array.dg_view()) {
    for (const auto& [vd_id, vd] : dg->vds) set_disk_offline(vd_dev_path(*vd), true);
  }

  worker_running.store(false);
  array.mutex().unlock();
  if (worker_thread.joinable()) worker_thread.join();
  array.mutex().lock();
  if (gpu_asserted()) {
    // The GPU asserted while the lock was released: its thread is parked and the kernels'
    // state stays for the report, so the teardown is left undone as above.
    spdlog::warn("GPU Asserted: Force shutdown required.");
    return;
  }

  array.remove_stripe_caches();

  kick_gpu_thread(true);
  if (gpu_thread.thread.joinable()) gpu_thread.thread.join();

  array.stop_groups();
  if (CCManager* cc = array.handles().cc_manager.get()) cc->save_task();
  save_config_and_notify();

  array.let_groups_go();
  {
    // The GPU thread has ended: its lists let go of their drives too, so that each drive's
    // teardown runs on its job.
    MutexLock gpu_lock(gpu_thread.mutex);
    gpu_thread.pending_attach.clear();
    gpu_thread.pending_detach.clear();
  }
  release_drives();

  initialized.store(false);
  stopping.store(false);
  try {
    cleaner->run();
  } catch (const std::exception& e) {
    spdlog::error("Shutdown: undo action failed: {}", e.what());
  }
  // The page went with the DMA space: nothing may read it any more.
  ipc_page = IPCPage();
  ipc_record = DmaRecord{};
}

void ZolvaService::stop_threads_for_destruction() {
  worker_running.store(false);
  if (worker_thread.joinable()) worker_thread.join();
  if (!gpu_thread.thread.joinable()) return;
  gpu_thread.mutex.lock();
  if (!gpu_thread.exited) {
    if (gpu_thread.running) {
      gpu_thread.running = false;
      // A thread running kernels stops them when the requested version moves on.
      if (!gpu_thread.parked && ipc_page.valid()) {
        ipc_page.store<uint64_t>(ipc::kRequestedVersion, ipc_page.requested_version() + 1);
      }
    }
    gpu_thread.wake.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gpu_thread.exited && gpu_thread.done.wait_until(gpu_thread.mutex, deadline)) {
    }
    if (!gpu_thread.exited) {
      gpu_thread.mutex.unlock();
      spdlog::error("gpu thread did not end; leaving it detached");
      gpu_thread.thread.detach();
      return;
    }
  }
  gpu_thread.mutex.unlock();
  gpu_thread.thread.join();
}

}  // namespace zolva
