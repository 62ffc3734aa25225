// NVMe drive on PCI: binding, the driver query and its limits, doorbell forwarding or the
// mapped doorbell page, the control slots, hot plug and the SMART thread.
#include "zolvaserver/raid/nvme_pci_drive.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>

#include "w32/w32.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/zolva_server_config.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/platform/cpu_sku.h"
#include "zolvaserver/platform/device_text.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/nvme_admin.h"
#include "zolvaserver/platform/nvme_bind.h"
#include "zolvaserver/platform/nvme_discovery.h"
#include "zolvaserver/platform/sleep.h"
#include "zolvaserver/raid/nvme_vwc.h"

namespace zolva {

namespace {

// Taken from the steady clock, so setting the system time cannot make a SMART read look overdue.
int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void fill_smart(SmartRecord& r, const uint8_t* log) {
  std::memcpy(r.log.data(), log, r.log.size());
  // Bytes 1 and 2 hold the temperature in kelvin, low byte first: 0x37 and 0x01 give 0x0137 = 311,
  // stored as 38 degrees Celsius.
  const uint16_t kelvin = static_cast<uint16_t>(log[1] | (log[2] << 8));
  r.temperature = static_cast<uint16_t>(kelvin - 273);
  r.valid = true;
}

}  // namespace

// One attempt per second of the timeout, rounded up, and at least 20: 30500 ms gives 31 attempts,
// 5000 ms gives 20.
uint32_t NVMePCIDrive::query_attempts(uint32_t timeout_ms) {
  const uint32_t seconds = timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0);
  return seconds > 20 ? seconds : 20;
}

NVMePCIDrive::NVMePCIDrive(const RaidContext& context, const zvapi::PhysicalDriveConfig& config)
    : ZolvaPhysicalDrive(context, config) {
  {
    // The settings are read afresh for every drive.
    ZolvaServerConfig settings;
    // The first rule that applies wins. Only the drive's own flag sets dblfwd_forced, which is
    // also passed on to the driver after the bind; the settings merely turn forwarding on.
    if (flags & zvapi::PDF_DBLFWD) {
      spdlog::info("PD{}: Manually enabled doorbell forwarding", pd_id);
      dblfwd = dblfwd_forced = true;
    } else if (settings.get_bool("all_auto_dblfwd")) {
      spdlog::info("PD{}: Enabled doorbell forwarding by config", pd_id);
      dblfwd = true;
    } else if (get_cpu_brand_string().find("Xeon(R)") != std::string::npos &&
               settings.get_bool("intel_auto_dblfwd")) {
      spdlog::info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id);
      dblfwd = true;
    }
  }
  std::string path;
  zolva_os_nvme_get_devpath(guid, path, false);
  set_devpath(path);
  // Without the bind there is no controller to query, so the constructor ends here with no SMART
  // thread started.
  if (zolva_os_nvme_bind(guid) < 0) {
    update_pd_state(kPdModeMissing);
    return;
  }
  if (dblfwd_forced) ioctl_forcekmem_set(kernel, guid);
  nsid = 0xFFFFFFFFu;
  // A failure is only logged: construction goes on to the unlock and the SMART thread, and the
  // drive is left in the missing state that init() set.
  if (init(false, query_attempts(timeout_ms)) < 0) spdlog::error("{}: init_drive failed", guid);
  if (sed_unlock_if_locked() < 0) {
    spdlog::error("{}: SED unlock failed", guid);
    update_pd_state(kPdModeMissing);
    return;
  }
  {
    MutexLock lock(smart_mutex);
    // A successful init() has just cleared this. It is set again so that the thread started next
    // reads nothing until reset() or a later init() lets it.
    smart_paused = true;
  }
  start_smart_thread();
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id, guid,
               state_text(), nrq, qlen, lba_shift, timeout_ms);
}

// Forwarding and the doorbell mapping are released only when the drive is not missing; the LED
// entry and the SMART thread are dealt with in either case.
NVMePCIDrive::~NVMePCIDrive() {
  if (state != zvapi::PDS_MISSING) {
    if (dblfwd) ioctl_dblfw_clear(kernel, static_cast<uint32_t>(instance));
    if (doorbell_mapped() && gpu) gpu->queue_unmap(doorbell.physical, 4096);
  }
  if (led_manager) led_manager->remove_pd(led_target());
  std::unique_lock<Mutex> lock(smart_mutex);
  if (smart_running) {
    smart_running = false;
    // The worker needs this mutex to see the cleared flag and leave, so joining while holding it
    // would never end. A SMART read under way is waited for.
    lock.unlock();
    smart_cv.notify_all();
    if (smart_thread.joinable()) smart_thread.join();
  }
  spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

// The SMART worker copies devpath under this mutex; other threads must not rewrite the string
// while it does.
void NVMePCIDrive::set_devpath(const std::string& path) {
  MutexLock lock(smart_mutex);
  devpath = path;
}

// Asks until the driver answers for this nqn and throws the answer away. stop is looked at before
// each attempt, so a stop request can take one sleep of a second to be noticed. Zero attempts give
// false.
bool NVMePCIDrive::await_query_answer(const std::shared_ptr<ZolvaHandle>& kernel,
                                      const std::string& nqn, uint32_t attempts,
                                      const std::atomic<bool>& stop) {
  for (uint32_t i = 0; i < attempts && !stop.load(); ++i) {
    NvmeQueryInfo info{};
    // The struct is zeroed and one byte is held back, so a name that is too long is cut but still
    // ends in a zero.
    std::strncpy(info.nqn, nqn.c_str(), sizeof info.nqn - 1);
    if (ioctl_pci_nvme_query_info(kernel, &info) == 0) return true;
    if (i + 1 < attempts) sleep_sec(1);
  }
  return false;
}

// Queries the driver, checks the controller's limits, then fills the drive's fields. A failed
// query returns its error, but a controller outside the limits returns 0 with the state missing:
// callers have to check the state too.
ErrnoResult NVMePCIDrive::init(bool revive, uint32_t attempts) {
  // The result when attempts is 0.
  ErrnoResult rc = -kEio;
  for (uint32_t i = 0; i < attempts; ++i) {
    // The struct carries the name in and the answer out, so it is cleaned before each attempt.
    std::memset(&query_info, 0, sizeof query_info);
    std::strncpy(query_info.nqn, guid.c_str(), sizeof query_info.nqn - 1);
    rc = ioctl_pci_nvme_query_info(kernel, &query_info);
    if (rc == 0) break;
    if (i + 1 < attempts) sleep_sec(1);
  }
  // Undoes the bind and marks the drive missing. It also zeroes query_info, which q below refers
  // to, so a refusal has to log its value before calling this. With reg_phys at 0, map_doorbell()
  // will map nothing.
  auto refuse = [&](ErrnoResult result) {
    std::memset(&query_info, 0, sizeof query_info);
    // The controller is on the product driver now: its path is found among the bound ones
    // (the one looked up before the bind is empty when it was bound already at the start).
    std::string bound_path;
    if (zolva_os_nvme_get_devpath(guid, bound_path, true) >= 0) set_devpath(bound_path);
    zolva_os_nvme_unbind_path(guid, devpath);
    update_pd_state(kPdModeMissing);
    return result;
  };
  if (rc != 0) {
    spdlog::error("nvme {} failed to query info", guid);
    return refuse(rc);
  }
  const NvmeQueryInfo& q = query_info;
  // The limit is in pages: 32 passes, 31 is refused.
  if (q.mdts < 32) {
    spdlog::error("nvme {} has too small MDTS: {} pages", guid, q.mdts);
    return refuse(0);
  }
  if (q.mpsmin != 0) {
    spdlog::error("nvme {} MPSMIN is not zero({})", guid, q.mpsmin);
    return refuse(0);
  }
  if (q.qlen < 8) {
    spdlog::error("nvme {} has too small queue len: {}", guid, q.qlen);
    return refuse(0);
  }
  if (q.nrq < 4) {
    spdlog::error("nvme {} supports too few I/O queues: {}", guid, q.nrq);
    return refuse(0);
  }
  // Sectors of 512 bytes (shift 9) or 4096 bytes (shift 12).
  if (q.lba_shift != 9 && q.lba_shift != 12) {
    spdlog::error("nvme {} LBA shift not supported: {}", guid, q.lba_shift);
    return refuse(0);
  }

  PciAddress slot = 0;
  // The slot only serves the LEDs and the log here, so a failed lookup does not refuse the drive;
  // slot_addr then keeps its former value.
  rc = get_slot_bdf_by_nqn(guid, slot, true);
  if (rc < 0) {
    spdlog::warn("Failed to get slot bdf: nqn {} rc {}", guid, rc);
  } else {
    slot_addr = slot;
    spdlog::info("PD{} guid: {} slot bdf: {}", pd_id, guid, bdf_to_string(slot_addr));
    if (led_manager) {
      led_manager->add_led_device(slot_addr, -1);
      led_manager->get_slot_id(slot_addr, slot_id);
    }
  }
  std::string path;
  if (zolva_os_nvme_get_devpath(guid, path, true) >= 0) set_devpath(path);
  PciAddress dev = 0;
  if (get_bdf_by_nqn(guid, dev, true) >= 0) dev_addr = dev;

  instance = static_cast<int32_t>(q.instance);
  // strnlen stops at the end of the array, for a model text that fills it without a closing zero.
  model = utf8_or_replaced({q.model, strnlen(q.model, sizeof q.model)});
  // Two sizes are kept: the usable one under the configured restriction, and the one without any
  // restriction.
  nr_sects = usable_sectors(q.capacity_sectors, restricted_nr_sects);
  full_nr_sects = usable_sectors(q.capacity_sectors, 0);
  nrq = q.nrq;
  // Capped at 15: a controller with 1024 entries gets 15, one with 10 keeps 10. With the check
  // above the range is 8 to 15.
  qlen = q.qlen > 15 ? 15 : q.qlen;
  lba_shift = q.lba_shift;
  // Replaces the configured timeout, which the constructor had used to work out the number of
  // attempts.
  timeout_ms = q.timeout_ms;
  nsid = q.nsid;
  // Only ever turns forwarding on: a later init() without the driver's demand leaves it as it was.
  if (q.forced_dblfwd != 0) {
    dblfwd = dblfwd_forced = true;
    spdlog::info("PD{} forced doorbell forward by driver", pd_id);
  }
  // Instance, sizes and queue limits are in place before the state is recomputed.
  update_pd_state(revive ? kPdModeRevive : kPdModeNormal);

  uint64_t c = 0;
  // From here on nothing fails the drive: a failed identify keeps the old caps, a failed SMART
  // read is only logged.
  if (zolva_os_nvme_identify(devpath, c) >= 0) caps = c;
  uint8_t log[512] = {};
  if (zolva_os_nvme_get_smart_log(devpath, log) < 0) {
    spdlog::error("PD{}: Failed to get S.M.A.R.T information", pd_id);
  } else {
    fill_smart(smart, log);
    spdlog::trace(
        "PD{} get smart log temperature={}, critical warning={}, avail_spare={}, "
        "spare_thresh={}, wearout={}",
        pd_id, smart.temperature, log[0], log[3], log[4], log[5]);
  }
  if (flags & zvapi::PDF_VWC_OFF) set_vwc(false);
  // SMART reads resume only after a complete init(); a refused one leaves the pause as it was.
  MutexLock lock(smart_mutex);
  smart_paused = false;
  return 0;
}

// With forwarding the doorbells are a page of the DMA space picked by instance, otherwise the
// controller's own mapped page. The result is empty when there is no DMA space or the drive has
// been removed (instance -1).
DoorbellMapping NVMePCIDrive::get_doorbell_addrs() {
  if (!dblfwd) return doorbell;
  if (!dma || instance < 0) return {};
  return dma->pd_doorbell_page(static_cast<unsigned>(instance));
}

uint32_t NVMePCIDrive::get_db_stride() {
  return dblfwd ? 4 : query_info.db_stride;
}

// Sets up the doorbell path the drive uses: forwarding in the driver, or the page mapped for the
// GPU. Failures are reported through the state alone, which becomes missing.
void NVMePCIDrive::setup_dblfwd() {
  if (dblfwd) {
    // The driver is given the group number, and only groups 0 to 3 are accepted; a drive in no
    // group is refused too.
    if (dg_id < 0 || dg_id > 3) {
      spdlog::error("PD{} incorrect DG id: {}", pd_id, dg_id);
      update_pd_state(kPdModeMissing);
      return;
    }
    ErrnoResult rc = ioctl_dblfw_setup(kernel, static_cast<uint32_t>(instance), nrq,
                                       static_cast<uint32_t>(dg_id));
    if (rc != 0) {
      // The driver's answer, not the wrapper's -5.
      spdlog::error("Failed to setup door bell forward for PD{}: {}", pd_id, w32::GetLastError());
      update_pd_state(kPdModeMissing);
    }
    return;
  }
  if (query_info.reg_phys == 0 || !gpu) return;
  if (doorbell_mapped()) {
    // A GPU reset registers the page again under a new device address.
    doorbell.device = gpu->device_address(doorbell.physical);
    return;
  }
  bool made = false;
  if (map_doorbell(made) != 0) update_pd_state(kPdModeMissing);
}

// Returns 0 with made false when there is nothing to map, including when the page is mapped
// already. made is true only if this very call created the mapping, so a caller can tell whether
// there is one to take back.
ErrnoResult NVMePCIDrive::map_doorbell(bool& made) {
  made = false;
  if (dblfwd || query_info.reg_phys == 0 || !gpu || doorbell_mapped()) return 0;
  spdlog::debug("PD{}: mapping doorbell address", pd_id);
  // An NVMe controller's doorbells start 4096 bytes into its registers: with reg_phys 0xF0000000
  // the page mapped is 0xF0001000.
  doorbell = gpu->map_host_memory(query_info.reg_phys + 4096, 4096, false);
  if (doorbell.physical == 0) {
    doorbell = {};
    return -kEnomem;
  }
  made = true;
  spdlog::debug("PD{}: mapped doorbell address", pd_id);
  return 0;
}

// Unmaps at once, for a page not in use; clear_dblfwd() and the destructor queue the unmap
// instead.
void NVMePCIDrive::release_unused_doorbell() {
  if (!doorbell_mapped()) return;
  spdlog::debug("PD{}: unmapping doorbell address", pd_id);
  if (gpu) gpu->unmap_host_memory(doorbell.physical, 4096);
  doorbell = {};
}

void NVMePCIDrive::clear_dblfwd() {
  if (dblfwd) {
    // Uses the number from the query, because hot_removed() sets instance to -1 but leaves
    // query_info alone.
    ioctl_dblfw_clear(kernel, query_info.instance);
    return;
  }
  if (!doorbell_mapped()) return;
  spdlog::debug("PD{}: unmapping doorbell address", pd_id);
  if (gpu) gpu->queue_unmap(doorbell.physical, 4096);
  doorbell = {};
  spdlog::debug("PD{}: unmapped doorbell address", pd_id);
}

// Pauses SMART reads and ends forwarding around the controller reset, then restores both. If the
// reset fails, both stay off. The pause stops new reads but does not wait for one under way.
ErrnoResult NVMePCIDrive::reset() {
  {
    MutexLock lock(smart_mutex);
    smart_paused = true;
  }
  if (dblfwd) ioctl_dblfw_clear(kernel, static_cast<uint32_t>(instance));
  ErrnoResult rc =
      ioctl_pci_nvme_reset(kernel, static_cast<uint32_t>(dg_id), static_cast<uint32_t>(instance));
  if (rc < 0) {
    spdlog::error("Failed to reset PD{}", pd_id);
    return rc;
  }
  if (dblfwd && !doorbell_mapped())
    ioctl_dblfw_setup(kernel, static_cast<uint32_t>(instance), nrq, static_cast<uint32_t>(dg_id));
  MutexLock lock(smart_mutex);
  smart_paused = false;
  return 0;
}

ErrnoResult NVMePCIDrive::disable() {
  // Ends forwarding before the controller goes down; unlike reset(), nothing here sets it up
  // again.
  if (dblfwd) ioctl_dblfw_clear(kernel, static_cast<uint32_t>(instance));
  ErrnoResult rc = ioctl_pci_nvme_ctrler_disable(kernel, static_cast<uint32_t>(instance));
  if (rc < 0) {
    spdlog::error("Failed to disable PD{}", pd_id);
    return rc;
  }
  return 0;
}

ErrnoResult NVMePCIDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id);
  if (state == zvapi::PDS_MISSING) {
    spdlog::warn("Cannot dealloc missing PD");
    return -kEnodev;
  }
  // caps comes from the last successful identify; a drive that never had one is refused here.
  if (!(caps & deallocate_reads_zero)) {
    spdlog::debug("PD{} does not support dealloc", pd_id);
    return -kEnotsupKind;
  }
  ErrnoResult rc = ioctl_pci_nvme_dealloc(kernel, static_cast<uint32_t>(instance));
  if (rc < 0) {
    spdlog::error("Failed to dealloc PD{}", pd_id);
    return rc;
  }
  spdlog::debug("Dealloc PD{} done", pd_id);
  return 0;
}

ErrnoResult NVMePCIDrive::get_vwc(bool& enabled) {
  return nvme_kind::get_vwc(*this, caps, enabled);
}

ErrnoResult NVMePCIDrive::set_vwc(bool enabled) {
  return nvme_kind::set_vwc(*this, caps, enabled);
}

ErrnoResult NVMePCIDrive::internal_io(const InternalIoRequest& request) {
  // Works on a copy so that the drive's own id and instance replace whatever the caller left in
  // those fields.
  InternalIoRequest own = request;
  own.pd_id = static_cast<uint32_t>(pd_id);
  own.instance = static_cast<uint32_t>(instance);
  ErrnoResult rc = ioctl_pci_internal_io(kernel, own);
  if (rc != 0) spdlog::error("Failed to do internal IO to PD{}: {}", pd_id, rc);
  return rc;
}

// Brings a missing drive back and answers -kEalready in any other state. One query attempt is
// made, so the call does not sleep between retries.
ErrnoResult NVMePCIDrive::hot_plugged() {
  if (state != zvapi::PDS_MISSING) {
    spdlog::debug("PD{} hotplugged in state {}", pd_id, state_text());
    return -kEalready;
  }
  ErrnoResult rc = init(true, 1);
  if (rc < 0) {
    spdlog::error("{}: init_drive failed: {}", guid, rc);
    return rc;
  }
  // init() returns 0 for a refused controller too; such a drive is neither unlocked nor given a
  // thread.
  if (state != zvapi::PDS_MISSING) {
    // A drive that was power-cycled comes back locked: it serves only once unlocked.
    if (int unlocked = sed_unlock_if_locked(); unlocked < 0) {
      spdlog::error("{}: SED unlock failed", guid);
      update_pd_state(kPdModeMissing);
      return unlocked;
    }
    // Does nothing when the thread is still running, as it is after hot_removed().
    start_smart_thread();
  }
  spdlog::info("PD{} hotplugged, state {}", pd_id, state_text());
  return 0;
}

void NVMePCIDrive::start_smart_thread() {
  MutexLock lock(smart_mutex);
  // Assigning over a thread that is still joinable would end the process, so a second start has to
  // stop here. The new thread waits for the mutex until the assignment is done.
  if (smart_running) return;
  smart_running = true;
  smart_thread = std::thread([this] { smart_worker_thread(); });
}

// Logs only when the outcome differs from the last one: open error 2 on ten reads in a row gives
// one line, and the next good read gives one more. An open error takes precedence over rc. The
// worker calls this holding smart_mutex, which guards smart_read_failure.
void NVMePCIDrive::note_smart_read(const std::string& path, ErrnoResult rc, uint32_t open_error) {
  const int64_t failure = rc == 0 ? 0 : open_error != 0 ? open_error : rc.value();
  if (failure == smart_read_failure) return;
  smart_read_failure = failure;
  if (failure == 0) {
    spdlog::info("PD{}: SMART log of {} is read again", pd_id, path);
  } else if (open_error != 0) {
    spdlog::error(
        "PD{}: SMART log cannot be read: Failed to CreateFile {}: {} (said again when "
        "this changes)",
        pd_id, path, open_error);
  } else {
    spdlog::error("PD{}: SMART log of {} cannot be read: {} (said again when this changes)", pd_id,
                  path, rc);
  }
}

ErrnoResult NVMePCIDrive::hot_removed() {
  if (state == zvapi::PDS_MISSING) {
    spdlog::warn("PD{} hotremoved in missing state {}", pd_id, state_text());
    return -kEalready;
  }
  // The state changes while instance still names the controller. The SMART thread is not stopped,
  // so a re-plug finds it running.
  update_pd_state(kPdModeMissing);
  instance = -1;
  return 0;
}

// Ticks once a second and reads the SMART log on every 32nd tick, starting with the first. A pause
// on such a tick skips that read, and the next chance comes 32 ticks later. The mutex is held
// except during the read and the wait.
void NVMePCIDrive::smart_worker_thread() {
  spdlog::debug("PD{}: SMART worker thread started", pd_id);
  MutexLock lock(smart_mutex);
  for (uint64_t t = 0;; ++t) {
    if (!smart_paused && t % 32 == 0) {
      // A value other than 0 marks a read under way; check_smart() measures its age from this.
      smart_fetch_started = steady_seconds();
      // The path is copied under the mutex: a re-initialisation may rewrite it meanwhile.
      const std::string path = devpath;
      // The read can block on the device; with the mutex held, check_smart() could not get in to
      // notice that.
      smart_mutex.unlock();
      spdlog::trace("PD{}: Getting SMART log...", pd_id);
      uint8_t log[512] = {};
      w32::DWORD open_error = 0;
      const ErrnoResult rc = zolva_os_nvme_get_smart_log(path, log, open_error);
      spdlog::trace("PD{}: Got SMART log: err={}", pd_id, rc);
      smart_mutex.lock();
      smart_fetch_started = 0;
      // A result that arrives after the destructor asked the thread to stop is dropped.
      if (smart_running) note_smart_read(path, rc, open_error);
      // Goes to smart_fresh, not smart: check_smart() copies it over when no read is under way.
      if (smart_running && rc == 0) fill_smart(smart_fresh, log);
    }
    // A fixed end time, so a wake-up before it does not lengthen the tick.
    const auto tick_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (smart_running && smart_cv.wait_until(smart_mutex, tick_end)) {
    }
    if (!smart_running) break;
  }
  spdlog::debug("PD{}: SMART worker thread ended", pd_id);
}

// Returns true only when it has just given the drive up because a SMART read hangs. Otherwise it
// takes over the newest log, if there is one, and returns false.
bool NVMePCIDrive::check_smart() {
  spdlog::trace("PD{}: Check SMART", pd_id);
  if (!pd_state_has_metadata(static_cast<int32_t>(state))) return false;
  {
    MutexLock lock(smart_mutex);
    // A read started at second 100 is still tolerated at 160 and counts as hung from 161 on.
    if (smart_fetch_started == 0 || steady_seconds() - smart_fetch_started <= 60) {
      if (smart_fetch_started == 0 && smart_fresh.valid) smart = smart_fresh;
      return false;
    }
    spdlog::error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id);
  }
  // Called after the block has released smart_mutex; the hanging read itself is left to finish in
  // the worker.
  hot_removed();
  return true;
}

}  // namespace zolva
