// Drive and driver events: disk-interface arrival and removal, NVMe subsystems arriving on the
// inbox driver, and the kernel driver's own notifications. Every entry takes array.mutex() and
// does nothing before the service is initialised; a change the GPU must see ends with a kick.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "w32/w32.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/events/state_event_codes.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/platform/disk_control.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/nvme_bind.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/nvme_pci_drive.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/virtual_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

constexpr uint32_t kDriverEventAdded = 0;
constexpr uint32_t kDriverEventRemoved = 1;
constexpr uint32_t kDriverEventReset = 2;
constexpr uint32_t kDriverEventError = 3;

constexpr char kOwnVdDiskMarker[] = "scsi#disk&ven_zolva&prod_virtual_drive";
constexpr char kBlkGuidPrefix[] = "zolva.blk:";

void record_pd_event(const std::shared_ptr<ZolvaEventDB>& db, uint64_t code, int32_t pd_id) {
  if (db) db->add_event(code, {{"pd_id", std::to_string(pd_id)}});
}

std::string lower_copy(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Opens the VD's disk for reading and writing and issues one control request on it.
void vd_disk_ioctl(const ZolvaVirtualDrive& vd, w32::DWORD code, void* in, w32::DWORD in_len,
                   const char* failure_format) {
  const std::string path = vd_dev_path(vd);
  const DiskControlResult r = disk_control(path, code, in, in_len);
  if (r.failed == DiskStep::kOpen) {
    spdlog::debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, vd.dg_id, vd.vd_id,
                  r.error);
  } else if (r.failed == DiskStep::kControl) {
    spdlog::debug(fmt::runtime(failure_format), r.error);
  }
}

}  // namespace

// Deletes the partition layout of a new VD's disk.
void clean_vd(const ZolvaVirtualDrive& vd) {
  vd_disk_ioctl(vd, w32::IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0,
                "Clean VD failed. LastError={}");
}

// Switches a new VD's disk caches on: parameters savable, read and write cache enabled.
void enable_disk_write_back(const ZolvaVirtualDrive& vd) {
  unsigned char info[w32::kDiskCacheInformationSize] = {1, 1, 1};
  vd_disk_ioctl(vd, w32::IOCTL_DISK_SET_CACHE_INFORMATION, info, sizeof info,
                "Enable disk wb failed. LastError={}");
}

// A missing NVMe drive whose controller the driver reports back: the query attempts its
// time-out gives, 0 when there is no such drive (nothing to wait for).
uint32_t ZolvaService::returning_drive_attempts(const std::string& nqn) {
  MutexLock lock(array.mutex());
  if (!initialized || stopping) return 0;
  auto it = array.pd_view().find(nqn);
  if (it == array.pd_view().end() || !it->second || it->second->pd_type != zvapi::PDT_NVME_PCI ||
      it->second->state != zvapi::PDS_MISSING)
    return 0;
  return NVMePCIDrive::query_attempts(it->second->timeout_ms);
}

void ZolvaService::handle_driver_event(uint32_t code, const std::string& nqn) {
  std::string id = nqn;
  rtrim(id, " ");
  if (code == kDriverEventAdded) {
    // The controller may take seconds to answer: that wait runs before array.mutex() is
    // taken, so that no call waits for it; the drive's set-up then queries it once.
    if (const uint32_t attempts = returning_drive_attempts(id);
        attempts != 0 &&
        !NVMePCIDrive::await_query_answer(array.kernel_unlocked(), id, attempts, stopping)) {
      spdlog::debug("{}: no answer from the driver after {} queries", id, attempts);
    }
  }
  MutexLock lock(array.mutex());
  if (!initialized || stopping) return;  // not yet up, or being taken down
  bool kick = false;
  switch (code) {
    case kDriverEventAdded:
      kick = handle_pd_added(id, true);
      break;
    case kDriverEventRemoved:
      kick = handle_pd_removed(id);
      array.forget_refused_controller(id);  // a refused controller that went away may come back
      break;
    case kDriverEventReset:
      handle_pd_reset(id);
      break;
    case kDriverEventError:
      handle_pd_error(id);
      break;
    default:
      break;
  }
  if (kick) kick_gpu_thread(false);
  array.end_open_change();
}

void ZolvaService::handle_pd_reset(const std::string& /*nqn*/) {
  spdlog::debug("{}", "ZolvaService::handle_pd_reset");
}

void ZolvaService::handle_pd_error(const std::string& /*nqn*/) {
  spdlog::debug("{}", "ZolvaService::handle_pd_error");
}

bool ZolvaService::handle_pd_added(const std::string& guid, bool only_if_missing) {
  spdlog::debug("{}", "ZolvaService::handle_pd_added");
  auto it = array.pds().find(guid);
  if (it == array.pds().end() && array.is_building(guid)) {
    // A creation is building the drive (without the lock): the arrival is its bind's.
    spdlog::debug("Got PD added event of NVMe being created: {}", guid);
    return false;
  }
  if (it == array.pds().end()) {
    spdlog::debug("Got PD added event of unknown NVMe: {}", guid);
    zolva_os_nvme_unbind(guid);
    return false;
  }
  const std::shared_ptr<ZolvaPhysicalDrive> pd = it->second;
  bool kick = false;
  if (pd->state != zvapi::PDS_MISSING) {
    if (only_if_missing) {
      spdlog::debug("PD{}: ignore hotplug event in state {}", pd->pd_id,
                    pd_state_to_string(static_cast<int32_t>(pd->state)));
      return false;
    }
    spdlog::warn("PD{}: hotplugged while not removed previously; remove it first", pd->pd_id);
    if (const RaidArray::DriveStep removed = array.drive_removed(*pd); !removed.refusal.ok()) {
      spdlog::warn("PD {}: hot-remove failed: {}", pd->pd_id, removed.rc);
      return false;
    }
    spdlog::info("PD{} hot-removed", pd->pd_id);
    array.open_change();  // ended after the kick, with the arrival's
    if (pd->dg_id >= 0) {
      append_pending_detach(pd);
      kick = true;
    }
  }
  if (const RaidArray::DriveStep arrived = array.drive_arrived(*pd); !arrived.refusal.ok()) {
    spdlog::warn("PD{}: hotplug failed: {}", pd->pd_id, arrived.rc);
    return kick;
  }
  if (pd->pd_type == zvapi::PDT_NVME_PCI && pd->state == zvapi::PDS_MISSING) {
    // The controller answered but its set-up refused it and gave it back to the inbox driver:
    // binding it again at its next inbox arrival would only repeat this.
    spdlog::warn("PD{}: controller {} refused at set-up; not bound again until removed", pd->pd_id,
                 guid);
    array.refuse_controller(guid);
    return kick;
  }
  record_pd_event(array.handles().events, kEventPdHotPlugged, pd->pd_id);
  return rejoin_arrived_drive(pd) || kick;
}

bool ZolvaService::rejoin_arrived_drive(const std::shared_ptr<ZolvaPhysicalDrive>& pd) {
  const RaidArray::Rejoin rejoined = array.rejoin_drive(*pd);
  if (rejoined.member) append_pending_attach(pd);
  return rejoined.member;
}

std::string ZolvaService::take_up_unlocked_drive(const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                                 bool& kick) {
  // Missing since the start, its copy was never checked: the array checks it as the start
  // would have.
  const RaidArray::Rejoin taken = array.take_up_unlocked_drive(*pd);
  if (!taken.refusal.ok()) return taken.refusal.text;
  if (taken.member) {
    append_pending_attach(pd);
    kick = true;
  }
  return {};
}

bool ZolvaService::handle_pd_removed(const std::string& guid) {
  spdlog::debug("{}: guid '{}'", "ZolvaService::handle_pd_removed", guid);
  auto it = array.pds().find(guid);
  if (it == array.pds().end()) return false;
  const std::shared_ptr<ZolvaPhysicalDrive> pd = it->second;
  if (pd->state == zvapi::PDS_MISSING) {
    spdlog::warn("PD{}: already missing", pd->pd_id);
    return false;
  }
  if (const RaidArray::DriveStep removed = array.drive_removed(*pd); !removed.refusal.ok()) {
    spdlog::warn("PD{}: hot-remove failed: {}", pd->pd_id, removed.rc);
    return false;
  }
  record_pd_event(array.handles().events, kEventPdHotRemoved, pd->pd_id);
  array.open_change();  // ended by the kick that follows, or by the caller
  if (pd->dg_id >= 0) {
    append_pending_detach(pd);
    return true;
  }
  return false;
}

void ZolvaService::handle_disk_removed(const std::string& path) {
  spdlog::debug("{}: {}", "ZolvaService::handle_disk_removed", path);
  MutexLock lock(array.mutex());
  if (!initialized || stopping) return;  // not yet up, or being taken down
  std::shared_ptr<const ZolvaPhysicalDrive> pd;
  for (const auto& [guid, drive] : array.pd_view()) {
    if (drive && drive->devpath == path) {
      pd = drive;
      break;
    }
  }
  if (!pd) {
    spdlog::debug("{} exit", "ZolvaService::handle_disk_removed");
    return;
  }
  if (pd->pd_type == zvapi::PDT_NVME_FABRIC) {
    spdlog::debug("Ignore disk removed event from NVMe-of disk");
    return;
  }
  const std::string guid = pd->guid;
  if (handle_pd_removed(guid)) kick_gpu_thread(false);
  array.end_open_change();
  spdlog::debug("event thread: guid '{}' ({}) got removed", guid, path);
}

void ZolvaService::handle_nvme_subsys_added(const std::string& nqn) {
  const std::string id = rtrim_copy(nqn);
  MutexLock lock(array.mutex());
  spdlog::debug("{}: {}", "ZolvaService::handle_nvme_subsys_added", id);
  if (!initialized || stopping) return;  // not yet up, or being taken down
  auto it = array.pds().find(id);
  if (it == array.pds().end() || !it->second || it->second->pd_type != zvapi::PDT_NVME_PCI) return;
  if (array.is_refused_controller(id)) {
    // Refused at set-up: binding it again would only be refused again.
    spdlog::debug("{}: controller refused before, not bound again", id);
    return;
  }
  ZolvaPhysicalDrive& pd = *it->second;
  if (pd.sed_unlock_if_locked() < 0) return;
  if (pd.dblfwd_forced) ioctl_forcekmem_set(array.handles().kernel, id);
  zolva_os_nvme_bind(id);
}

void ZolvaService::handle_disk_added(const std::string& path) {
  spdlog::debug("{}: {}", "ZolvaService::handle_disk_added", path);
  MutexLock lock(array.mutex());
  if (!initialized || stopping) return;  // not yet up, or being taken down
  const std::string physical = physical_drive_path_of(path);
  if (!physical.empty() && lower_copy(path).find(kOwnVdDiskMarker) != std::string::npos) {
    for (const auto& [dg_id, group] : array.dgs()) {
      if (!group) continue;
      if (group->flags & (zvapi::DGF_RESCUE | zvapi::DGF_READONLY)) {
        group->set_readonly(true);
        continue;
      }
      for (const auto& [vd_id, vd] : group->vds) {
        if (!vd || vd_dev_path(*vd) != physical) continue;
        if (array.take_clean_pending(vd->key)) clean_vd(*vd);
        if (array.take_write_back_pending(vd->key)) enable_disk_write_back(*vd);
      }
    }
  }
  std::string identity;
  int32_t kind = 0;
  bool kick = false;
  if (get_disk_identity(path, identity, kind) >= 0) {
    spdlog::debug("event thread: guid '{}' ({}) added", identity, path);
    if (kind == zvapi::PDT_NVME_FABRIC) {
      spdlog::debug("Ignore disk added event from NVMe-of disk");
      return;
    }
    const bool local_nvme = kind == zvapi::PDT_NVME_PCI;
    if (local_nvme) spdlog::debug("event thread: got local nvme disk added");
    if (local_nvme || array.pd_view().count(identity) == 0) {
      // A local NVMe disk, and a drive made over this disk by its path, are named by that
      // path, not by the disk's identity; a disk no drive is made of is left alone.
      const std::string key = kBlkGuidPrefix + path;
      if (array.pd_view().count(key) == 0) {
        if (local_nvme) {
          spdlog::debug("ignore nvme disk");
        } else {
          spdlog::debug("ignore disk {}", identity);
        }
        return;
      }
      spdlog::debug("event thread: convert guid {} to {}", identity, key);
      identity = key;
    }
    kick = handle_pd_added(identity, false);
  }
  if (kick) kick_gpu_thread(false);
  array.end_open_change();
  spdlog::debug("{} exit", "ZolvaService::handle_disk_added");
}

}  // namespace zolva
