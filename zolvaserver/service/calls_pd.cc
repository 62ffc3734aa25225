// The physical-drive calls that change drives: create, delete, replace and edit.

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zolvaserver/base/api_caller_check.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/split.h"
#include "zolvaserver/base/task_group.h"
#include "zolvaserver/events/state_event_codes.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/disk_volumes.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/nvme_bind.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/object_identity.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/service_calls.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

constexpr uint32_t kDefaultTimeoutMs = 20000;
constexpr int32_t kMaxPdId = 31;
constexpr uint64_t kFakeSectors = 1ull << 31;

void record_pd_event(ZolvaEventDB* db, uint64_t code, int32_t pd_id) {
  if (db != nullptr) db->add_event(code, {{"pd_id", std::to_string(pd_id)}});
}

bool any_group_has_vd(const std::map<int32_t, std::shared_ptr<ZolvaDriveGroup>>& dg_map) {
  for (const auto& [id, dg] : dg_map) {
    if (dg && !dg->vds.empty()) return true;
  }
  return false;
}

// The device number (major:minor) of a block-device node, 0 when `path` is none.
dev_t block_rdev(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  return st.st_rdev;
}

// Whether a disk is in use by the system: a volume on it, or it is the disk of the Windows
// folder, however the path names it; a mount on a Linux block device. Fake drives have no disk.
bool disk_busy(const std::string& path, int32_t kind) {
  switch (kind) {
    case zvapi::PDT_FAKE:
      return false;
    case zvapi::PDT_GENERIC_BLK:
      // A block device may be any Windows device path ("\\.\PHYSICALDRIVE0", an interface
      // path, a volume) as well as a Linux node or file.
      if (path.rfind("\\\\", 0) != 0) return block_device_mounted(path);
      [[fallthrough]];
    default:
      return disk_has_volume(path) != 0 || is_system_disk(path);
  }
}

// Whether a drive's path names no disk at all: a block device given by a path that opens
// nothing (a Windows path the system does not know, a Linux node or file that does not exist).
// The other kinds were found by their identity, so their disk is there.
bool disk_absent(const std::string& path, int32_t kind) {
  if (kind != zvapi::PDT_GENERIC_BLK) return false;
  if (path.rfind("\\\\", 0) == 0) return disk_path_absent(path);
  std::error_code ec;
  return !std::filesystem::exists(path, ec) && !ec;
}

// The controllers that report `nqn` when more than one does ("address path, address path"),
// else empty. A drive is bound, queried and announced by its NQN, so such an NQN names none.
std::string controllers_sharing(const DiskList& disks, const std::string& nqn) {
  std::string text;
  auto add = [&](const DiskInfo& d) {
    if (!text.empty()) text += ", ";
    text += first_controller_bdf(d) + " " +
            (d.namespaces.empty() ? "" : d.namespaces.begin()->second.path);
  };
  for (const auto& other : disks.shared_nqn) {
    if (other.nqn != nqn) continue;
    if (text.empty()) {
      auto first = disks.disks.find(nqn);
      if (first != disks.disks.end()) add(first->second);
    }
    add(other);
  }
  return text;
}

// "Device <path> not found": the path names no disk (status 5, not "is busy").
std::string absent_text(const std::string& path) {
  return "Device " + path + " not found";
}

// "Device <name> is busy": the guid, or the path when the disk gave no identity.
std::string busy_text(const std::string& guid, const std::string& path) {
  return "Device " + (guid.empty() ? path : guid) + " is busy";
}

// Why a uuid that a client gives for a new drive cannot be taken; empty when it can. 0 lets the
// configuration store make one.
std::pair<grpc::StatusCode, std::string> refused_pd_uuid(const zvapi::ZolvaConfig& conf,
                                                         uint64_t uuid) {
  if (uuid == 0) return {grpc::StatusCode::OK, ""};
  const std::string text = "uuid " + std::to_string(uuid);
  if ((uuid & kObjectUuidKindMask) != kPdUuidKind) {
    return {grpc::StatusCode::INVALID_ARGUMENT,
            "Invalid PD " + text + ": its low 6 bits must be " + std::to_string(kPdUuidKind)};
  }
  bool taken = false;
  for (const auto& [id, pd] : conf.pd_map_v3()) taken |= pd.uuid() == uuid;
  for (const auto& [id, dg] : conf.dg_map()) {
    taken |= dg.uuid() == uuid;
    for (const auto& [vd_id, vd] : dg.virtual_drives_map()) taken |= vd.uuid() == uuid;
  }
  if (taken) return {grpc::StatusCode::ALREADY_EXISTS, "PD " + text + " is already used"};
  return {grpc::StatusCode::OK, ""};
}

}  // namespace

bool block_device_mounted(const std::string& path) {
  const dev_t dev = block_rdev(path);
  if (dev == 0) return false;  // a regular file or nothing: no file system is mounted from it
  // The device and its partitions (the entries of its sysfs folder that have a "dev" file and
  // a "partition" file).
  std::set<dev_t> devices{dev};
  const std::filesystem::path sys =
      "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sys, ec)) {
    if (!std::filesystem::exists(entry.path() / "partition", ec)) continue;
    std::ifstream in(entry.path() / "dev");
    unsigned maj = 0;
    unsigned min = 0;
    char colon = 0;
    if (in >> maj >> colon >> min && colon == ':') devices.insert(makedev(maj, min));
  }
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source;
    if (!(fields >> source) || source.empty() || source[0] != '/') continue;
    const dev_t source_dev = block_rdev(source);
    if (source_dev != 0 && devices.count(source_dev) != 0) return true;
  }
  return false;
}

void check_nvme_ctrl_caps(const NVMeCtrlCaps& caps, std::string& message) {
  message.clear();
  const uint32_t mdts = caps.words[1];
  const uint32_t lba_shift = caps.words[2];
  const uint32_t mpsmin = caps.words[3];
  const uint32_t entries = caps.words[4];
  if (entries == kNvmeCapsAbsent) return;
  if (mdts >= 1 && mdts <= 4) {
    message = "MDTS is too small: " + std::to_string(1u << mdts) + " pages";
  } else if (mpsmin != 0) {
    message = "MPSMIN is not supported: " + std::to_string(mpsmin);
  } else if (entries < 256) {
    message = "queue len is too small: " + std::to_string(entries);
  } else if (lba_shift != 9 && lba_shift != 12) {
    // Exponents beyond the width of the number are printed as the exponent's power anyway.
    message = "LBA size is not supported: " + (lba_shift < 64 ? std::to_string(1ull << lba_shift)
                                                              : "2^" + std::to_string(lba_shift));
  }
}

// ---------------------------------------------------------------------------------------------
// PhysicalDriveCreate

namespace {

// What one creation call shares between its loop and its jobs (guarded by `mutex`).
struct CreateCall {
  std::mutex mutex;
  bool saved = false;               // a job of this call has saved the configuration
  bool removed_after_save = false;  // a failed job removed its entry after such a save
};

void fail_create(zvapi::PhysicalDriveCreateResult* result, grpc::StatusCode code,
                 const std::string& message) {
  spdlog::warn("PDCreate: {}", message);
  result->set_code(static_cast<int32_t>(code));
  result->set_error_message(message);
}

}  // namespace

grpc::Status ServiceCalls::pd_create(ZolvaService& s, const zvapi::PhysicalDriveCreateRequest& req,
                                     zvapi::PhysicalDriveCreateReply* reply, bool replace) {
  std::unique_lock<std::mutex> service_lock(s.service_mutex, std::defer_lock);
  if (!replace) service_lock.lock();
  const std::set<std::string> os_ids = get_os_disk_id();
  if (grpc::Status st = s.check_ready(); !st.ok()) return st;

  DiskList disks;
  const bool have_disks = list_system_disks(disks) >= 0;
  std::set<std::string> taken;  // guids already met in this call
  auto call = std::make_shared<CreateCall>();
  TaskGroup jobs;

  for (int i = 0; i < req.nvme_devs_size(); ++i) {
    zvapi::PhysicalDriveCreateResult* result = reply->add_pds();
    result->set_pd_id(-1);
    const std::string entry = rtrim_copy(req.nvme_devs(i));
    result->set_reqname(entry);

    const int32_t wanted_id = i < req.pd_ids_size() ? req.pd_ids(i) : -1;
    if (wanted_id < -1 || wanted_id > kMaxPdId) {
      fail_create(result, grpc::StatusCode::INVALID_ARGUMENT,
                  "Invalid PD ID " + std::to_string(wanted_id) + " (0 to 31, or -1)");
      continue;
    }

    std::string guid;
    std::string path;
    int32_t kind = 0;
    if (has_device_path_prefix(entry)) {
      path = entry;
      if (get_disk_identity(path, guid, kind) < 0) {
        fail_create(result, grpc::StatusCode::NOT_FOUND, "Invalid device path " + entry);
        continue;
      }
    } else {
      guid = entry;
      if (parse_wwid(guid, path, kind, have_disks ? &disks : nullptr) < 0) {
        fail_create(result, grpc::StatusCode::NOT_FOUND, "Invalid GUID " + entry);
        continue;
      }
    }
    result->set_guid(guid);

    if (kind == zvapi::PDT_NVME_PCI) {
      // Refused at once: the driver would not know the controller by this text, and each of
      // its queries would be waited for in vain.
      if (std::string why = nqn_unfit_for_query(guid); !why.empty()) {
        fail_create(result, grpc::StatusCode::FAILED_PRECONDITION,
                    "Device " + guid + " cannot be managed: its " + why);
        continue;
      }
    }
    if (kind == zvapi::PDT_NVME_PCI && have_disks) {
      if (std::string both = controllers_sharing(disks, guid); !both.empty()) {
        fail_create(result, grpc::StatusCode::FAILED_PRECONDITION,
                    "Device " + guid + " is reported by more than one controller (" + both +
                        "): its NQN names no single drive");
        continue;
      }
    }

    if (!taken.insert(guid).second) {
      fail_create(result, grpc::StatusCode::FAILED_PRECONDITION,
                  "Device " + guid + " is being created (duplicated operation).");
      continue;
    }
    if (os_ids.count(guid) != 0) {
      fail_create(result, grpc::StatusCode::FAILED_PRECONDITION,
                  "Device " + guid + " is used by rootfs.");
      continue;
    }
    if (disk_absent(path, kind)) {
      fail_create(result, grpc::StatusCode::NOT_FOUND, absent_text(path));
      continue;
    }
    if (!replace && disk_busy(path, kind)) {
      fail_create(result, grpc::StatusCode::FAILED_PRECONDITION, busy_text(guid, path));
      continue;
    }
    NVMeCtrlCaps caps{};
    caps.words[4] = kNvmeCapsAbsent;
    if (kind == zvapi::PDT_NVME_PCI) {
      std::string nqn, model, serial, firmware, transport;
      uint64_t size = 0;
      if (zolva_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport, &caps) != 0) {
        fail_create(result, grpc::StatusCode::FAILED_PRECONDITION,
                    "Can not get device info for " + path);
        continue;
      }
      std::string message;
      check_nvme_ctrl_caps(caps, message);
      if (!message.empty()) {
        fail_create(result, grpc::StatusCode::FAILED_PRECONDITION, "nvme " + path + " " + message);
        continue;
      }
    }

    int32_t pd_id = -1;
    {
      std::lock_guard<std::mutex> lock(call->mutex);
      if (s.pd_map.count(guid) != 0) {
        fail_create(result, grpc::StatusCode::ALREADY_EXISTS,
                    "Device " + guid + " has already been created");
        continue;
      }
      if (wanted_id >= 0 && s.config->conf().pd_map_v3().count(wanted_id) != 0) {
        fail_create(result, grpc::StatusCode::ALREADY_EXISTS,
                    "PD" + std::to_string(wanted_id) + " already exists");
        continue;
      }
      if (auto [code, why] = refused_pd_uuid(s.config->conf(), req.uuid()); !why.empty()) {
        fail_create(result, code, why);
        continue;
      }
      uint32_t flags = 0;
      if (req.door_bell_forward()) flags |= zvapi::PDF_DBLFWD;
      if (req.no_metadata()) flags |= zvapi::PDF_NO_METADATA;
      PdAddRecord record;
      record.pd_id = wanted_id;
      record.timeout_ms =
          kind == zvapi::PDT_NVME_PCI && caps.words[5] != 0 ? caps.words[5] : kDefaultTimeoutMs;
      record.restricted_nr_sects = req.restricted_size() / 512;
      record.uuid = req.uuid();
      pd_id = s.config->add_pd(guid, static_cast<uint32_t>(kind), flags, record);
      if (pd_id < 0) {
        fail_create(result, grpc::StatusCode::RESOURCE_EXHAUSTED, "Exceed max PD number: 32");
        continue;
      }
    }

    // The job builds and initialises the drive (the slow part) in parallel with the others.
    jobs.add([&s, call, pd_id, guid, result]() -> int {
      zvapi::PhysicalDriveConfig entry;
      {
        std::lock_guard<std::mutex> lock(call->mutex);
        entry = s.config->conf().pd_map_v3().at(pd_id);
      }
      std::shared_ptr<ZolvaPhysicalDrive> pd(
          create_physical_drive(s.kernel, s.dma, s.gpu, s.led_manager, &s.ipc_page, entry));
      // A self-encrypting drive that stays locked cannot take its copy: it is refused, named
      // with the lock (no key) or with the reason its key failed, and given back.
      std::string locked;
      if (pd && pd->pd_type == zvapi::PDT_NVME_PCI) {
        if (pd->state == zvapi::PDS_MISSING && !pd->sed_failure.empty()) {
          locked =
              "Failed to create PD with \"" + guid + "\": SED unlock failed: " + pd->sed_failure;
        } else if (pd->state != zvapi::PDS_MISSING && pd->sed_key.empty() &&
                   pd->sed_supported() == 1 && pd->sed_locked() == 1) {
          locked = "Device " + guid + " is locked: give its key with `zolvactl edit config sed` " +
                   "first";
        }
      }
      if (!locked.empty()) {
        pd.reset();
        zolva_os_nvme_unbind(guid);
      }
      std::lock_guard<std::mutex> lock(call->mutex);
      const uint32_t min_queue_before = s.min_queue_count;
      std::string failure;
      if (!locked.empty()) {
        failure = locked;
      } else if (!pd || pd->state == zvapi::PDS_MISSING) {
        failure = "Failed to create PD with \"" + guid + "\"";
      } else if (any_group_has_vd(s.dg_map)) {
        if (pd->nrq < s.min_queue_count) {
          failure = "Failed to prepare PD: too few io queues " + std::to_string(pd->nrq);
        }
      } else if (pd->nrq < s.min_queue_count) {
        s.min_queue_count = pd->nrq;
      }
      if (!failure.empty()) {
        fail_create(result, grpc::StatusCode::FAILED_PRECONDITION, failure);
        s.config->remove_pd(pd_id);
        if (call->saved) call->removed_after_save = true;
        return 0;
      }
      s.config->update_pd(*pd);
      if (pd->pd_type == zvapi::PDT_NVME_PCI) s.config->update_pd_slot(*pd);
      const uint64_t uuid = pd->uuid;
      s.pd_map[guid] = pd;
      if (const int rc = save_config_and_notify(s, SaveFallback::kNone); rc != 0) {
        // Not stored: the drive is given back, as a deletion gives it back (its copy was not
        // written: the file came first and failed). The other drives of the call keep their
        // entries.
        fail_create(result, grpc::StatusCode::INTERNAL,
                    save_failure_text(rc) + "; PD" + std::to_string(pd_id) + " not created");
        s.pd_map.erase(guid);
        s.config->remove_pd(pd_id);
        s.min_queue_count = min_queue_before;
        pd.reset();
        zolva_os_nvme_unbind(guid);
        if (call->saved) call->removed_after_save = true;
        return 0;
      }
      call->saved = true;
      record_pd_event(s.event_db.get(), kEventPdCreated, pd_id);
      result->set_code(0);
      result->set_pd_id(pd_id);
      result->set_pd_uuid(uuid);
      return 0;
    });
  }
  jobs.wait();
  // A failed job may have dropped its entry after another job saved it: save again so that
  // no stored copy keeps a drive that does not exist (a failure here leaves config_unsaved
  // set: the worker saves again).
  if (call->removed_after_save) save_config_and_notify(s);
  return grpc::Status::OK;
}

grpc::Status ZolvaService::PhysicalDriveCreate(grpc::ServerContext* ctx,
                                               const zvapi::PhysicalDriveCreateRequest* req,
                                               zvapi::PhysicalDriveCreateReply* reply) {
  if (grpc::Status denied = check_api_caller(ctx, __func__); !denied.ok()) return denied;
  // The wire's `replace` is not honoured: only the replacement call may skip the lock and the
  // busy check.
  return ServiceCalls::pd_create(*this, *req, reply, false);
}

// ---------------------------------------------------------------------------------------------
// PhysicalDriveDelete

grpc::Status ServiceCalls::pd_delete(ZolvaService& s, const zvapi::PhysicalDriveDeleteRequest& req,
                                     zvapi::PhysicalDriveDeleteReply* reply, bool replace) {
  std::unique_lock<std::mutex> service_lock(s.service_mutex, std::defer_lock);
  if (!replace) service_lock.lock();
  if (grpc::Status st = s.check_ready(); !st.ok()) return st;

  std::vector<int32_t> deleted;
  TaskGroup jobs;
  auto fail = [&](uint32_t id, grpc::StatusCode code, const std::string& message) {
    spdlog::warn("DeletePD: {}", message);
    zvapi::FailedIDStatus* failed = reply->add_failed_pds();
    failed->set_id(id);
    failed->set_code(static_cast<uint32_t>(code));
    failed->set_error_message(message);
  };
  for (uint32_t id : req.pd_ids()) {
    const std::string name = "PD" + std::to_string(id);
    std::string guid;
    if (id > static_cast<uint32_t>(kMaxPdId) ||
        s.config->get_pd_guid(static_cast<int32_t>(id), guid) != 0) {
      fail(id, grpc::StatusCode::NOT_FOUND, name + " not in zolva config");
      continue;
    }
    auto it = s.pd_map.find(guid);
    if (it == s.pd_map.end() || !it->second) {
      fail(id, grpc::StatusCode::NOT_FOUND, name + " not in physical_drives");
      continue;
    }
    std::shared_ptr<ZolvaPhysicalDrive> pd = it->second;
    if ((pd->flags & zvapi::PDF_USED) != 0) {
      fail(id, grpc::StatusCode::FAILED_PRECONDITION,
           name + " is still used by DG" + std::to_string(pd->dg_id));
      continue;
    }
    if (!any_group_has_vd(s.dg_map) && pd->nrq == s.min_queue_count) {
      uint32_t fewest = kMaxQueueCount;
      for (const auto& [other_guid, other] : s.pd_map) {
        if (other && other != pd && other->state != zvapi::PDS_MISSING && other->nrq < fewest) {
          fewest = other->nrq;
        }
      }
      s.min_queue_count = fewest;
    }
    s.hotspares.remove_pd(guid);
    s.config->remove_pd(static_cast<int32_t>(id));
    deleted.push_back(static_cast<int32_t>(id));
    s.pd_map.erase(it);
    jobs.add([pd = std::move(pd)]() mutable -> int {
      const std::string guid = pd->guid;
      pd->wipe_metadata();
      pd.reset();  // the last reference: the drive object gives its driver object back
      zolva_os_nvme_unbind(guid);
      return 0;
    });
    s.hotspares.save(s.config->conf());
  }
  jobs.wait();
  const int rc = save_config_and_notify(s);
  for (int32_t id : deleted) {
    record_pd_event(s.event_db.get(), kEventPdDeleted, id);
    // The drive is gone (copy wiped, driver object given back); only the file lags behind.
    if (rc != 0) {
      fail(static_cast<uint32_t>(id), grpc::StatusCode::INTERNAL,
           "PD" + std::to_string(id) + " is deleted, but the deletion is not saved: " +
               save_failure_text(rc) + "; it is saved again when possible");
    }
  }
  return grpc::Status::OK;
}

grpc::Status ZolvaService::PhysicalDriveDelete(grpc::ServerContext* ctx,
                                               const zvapi::PhysicalDriveDeleteRequest* req,
                                               zvapi::PhysicalDriveDeleteReply* reply) {
  if (grpc::Status denied = check_api_caller(ctx, __func__); !denied.ok()) return denied;
  return ServiceCalls::pd_delete(*this, *req, reply, false);
}

// ---------------------------------------------------------------------------------------------
// PhysicalDriveReplace

namespace {

enum class Log { kNone, kWarning, kError };

// A refusal of the replacement call: the status, with its text logged as the table says.
grpc::Status replace_refusal(grpc::StatusCode code, const std::string& message,
                             Log log = Log::kError, const char* prefix = "PDReplace: ") {
  if (log == Log::kError) spdlog::error("{}{}", prefix, message);
  if (log == Log::kWarning) spdlog::warn("{}{}", prefix, message);
  return grpc::Status(code, message);
}

}  // namespace

grpc::Status ServiceCalls::pd_replace(ZolvaService& s,
                                      const zvapi::PhysicalDriveReplaceRequest& req) {
  const std::string text = rtrim_copy(req.new_dev_id());
  // The readiness flags are read under the lock, like every other guarded call.
  std::lock_guard<std::mutex> service_lock(s.service_mutex);
  if (grpc::Status st = s.check_ready(); !st.ok()) return st;
  if (grpc::Status st = s.check_gpu_usable(); !st.ok()) return st;

  std::string path;
  std::string guid;
  int32_t kind = 0;
  if (has_device_path_prefix(text)) {
    path = text;
    if (get_disk_identity(path, guid, kind) < 0) {
      return replace_refusal(grpc::StatusCode::NOT_FOUND, "Not found device path " + text);
    }
  } else {
    guid = text;
    DiskList disks;
    if (list_system_disks(disks) < 0) {
      return replace_refusal(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
    }
    if (parse_wwid(guid, path, kind, &disks) < 0) {
      return replace_refusal(grpc::StatusCode::NOT_FOUND, "Not found device guid " + text);
    }
  }
  if (disk_absent(path, kind)) {
    return replace_refusal(grpc::StatusCode::NOT_FOUND, absent_text(path), Log::kWarning);
  }
  if (disk_busy(path, kind)) {
    return replace_refusal(grpc::StatusCode::FAILED_PRECONDITION, busy_text(guid, path),
                           Log::kWarning);
  }
  const int32_t old_id = req.old_pd();
  const std::string old_name = "PD" + std::to_string(old_id);
  std::string old_guid;
  if (s.config->get_pd_guid(old_id, old_guid) != 0 || s.pd_map.count(old_guid) == 0 ||
      !s.pd_map.at(old_guid)) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, old_name + " not found");
  }
  std::shared_ptr<ZolvaPhysicalDrive> old_pd = s.pd_map.at(old_guid);
  spdlog::info("PD{}: Replace with {}", old_id, text);

  if (kind != static_cast<int32_t>(old_pd->pd_type)) {
    return replace_refusal(grpc::StatusCode::UNAVAILABLE,
                           "New device " + path + " type " + pd_type_to_string(kind) +
                               " not match " + old_name + " type " +
                               pd_type_to_string(static_cast<int32_t>(old_pd->pd_type)));
  }
  if (old_pd->dg_id < 0) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "Cannot replace PD which is not in DG, please use \"delete\" command to "
                        "delete PD and \"create\" desired PD");
  }
  auto dg_it = s.dg_map.find(old_pd->dg_id);
  if (dg_it == s.dg_map.end() || !dg_it->second || !dg_state_is_up(dg_it->second->state)) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "DG" + std::to_string(old_pd->dg_id) +
                            " not active; Replacing PD of it does not make sense.");
  }
  std::shared_ptr<ZolvaDriveGroup> dg = dg_it->second;
  const bool no_metadata = (old_pd->flags & zvapi::PDF_NO_METADATA) != 0;

  // The new disk's usable size: what the drive will offer once created, so that the rebuild
  // never reaches its metadata area.
  uint64_t sectors = 0;
  switch (kind) {
    case zvapi::PDT_NVME_PCI: {
      std::string nqn, model, serial, firmware, transport;
      uint64_t bytes = 0;
      NVMeCtrlCaps caps{};
      if (zolva_os_nvme_get_info(path, nqn, model, serial, firmware, bytes, transport, &caps) !=
          0) {
        return replace_refusal(grpc::StatusCode::NOT_FOUND, "Failed to get info of " + path);
      }
      std::string message;
      check_nvme_ctrl_caps(caps, message);
      if (!message.empty()) {
        return replace_refusal(grpc::StatusCode::FAILED_PRECONDITION,
                               "New device " + text + " " + message);
      }
      sectors = no_metadata ? (bytes / 512) & ~7ull : usable_disk_sectors(bytes);
      break;
    }
    case zvapi::PDT_NVME_FABRIC: {
      DiskList disks;
      if (list_system_disks(disks) < 0) {
        return replace_refusal(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
      }
      auto ref = disks.wwid_index.find(guid);
      const DiskInfo* disk = nullptr;
      if (ref != disks.wwid_index.end()) {
        auto d = disks.disks.find(ref->second.nqn);
        if (d != disks.disks.end() && d->second.namespaces.count(ref->second.nsid) != 0) {
          disk = &d->second;
        }
      }
      if (disk == nullptr) {
        return replace_refusal(grpc::StatusCode::NOT_FOUND, "Failed to find " + path);
      }
      sectors = usable_disk_sectors(disk->namespaces.at(ref->second.nsid).size);
      break;
    }
    case zvapi::PDT_SCSI:
    case zvapi::PDT_GENERIC_BLK: {
      uint64_t bytes = 0;
      if (get_disk_total_size(path, bytes) < 0) {
        return replace_refusal(grpc::StatusCode::NOT_FOUND, "Failed to get size of " + path);
      }
      sectors = usable_disk_sectors(bytes);
      break;
    }
    case zvapi::PDT_FAKE:
      sectors = kFakeSectors;
      break;
    default:
      return replace_refusal(grpc::StatusCode::FAILED_PRECONDITION,
                             "Unknown new device type " + pd_type_to_string(kind));
  }
  const uint64_t required = dg->required_pd_sects();
  if (sectors < required) {
    return replace_refusal(grpc::StatusCode::FAILED_PRECONDITION,
                           text + " is too small (" + std::to_string(sectors) + " < " +
                               std::to_string(required) + ")");
  }
  if (s.pd_map.count(guid) != 0) {
    return replace_refusal(grpc::StatusCode::ALREADY_EXISTS,
                           "New device " + text + " has already created");
  }
  if (old_pd->state != zvapi::PDS_FAILED && old_pd->state != zvapi::PDS_OFFLINE &&
      old_pd->state != zvapi::PDS_MISSING) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        old_name + " not in FAILED|OFFLINE|MISSING state");
  }
  if (get_os_disk_id().count(guid) != 0) {
    return replace_refusal(grpc::StatusCode::FAILED_PRECONDITION,
                           "New device " + text + " is used by rootfs.");
  }

  const int position = dg->remove_pd(old_pd);
  if (position < 0) {
    return replace_refusal(grpc::StatusCode::NOT_FOUND,
                           "Failed to remove " + old_name + " from DG" + std::to_string(dg->id),
                           Log::kError, "DGReplace: ");
  }
  // What the old drive needs to come back, should the new one fail.
  const uint32_t old_type = old_pd->pd_type;
  const uint32_t old_flags = old_pd->flags;
  const bool old_dblfwd = old_pd->dblfwd;
  const uint32_t old_timeout = old_pd->timeout_ms;
  const uint64_t old_restricted = old_pd->restricted_nr_sects;
  const uint64_t old_uuid = old_pd->uuid;
  old_pd.reset();

  zvapi::PhysicalDriveDeleteRequest delete_req;
  delete_req.add_pd_ids(static_cast<uint32_t>(old_id));
  zvapi::PhysicalDriveDeleteReply delete_reply;
  if (grpc::Status st = pd_delete(s, delete_req, &delete_reply, true); !st.ok()) {
    spdlog::error("PDReplace: Failed to delete PD{}", old_id);
    return st;
  }

  zvapi::PhysicalDriveCreateRequest create_req;
  create_req.add_nvme_devs(guid);
  create_req.set_door_bell_forward(old_dblfwd);
  create_req.add_pd_ids(old_id);
  create_req.set_no_metadata(no_metadata);
  create_req.set_uuid(old_uuid);
  zvapi::PhysicalDriveCreateReply create_reply;
  grpc::Status outcome = pd_create(s, create_req, &create_reply, true);
  if (outcome.ok() && create_reply.pds_size() > 0) {
    const zvapi::PhysicalDriveCreateResult& result = create_reply.pds(0);
    if (result.code() != 0) {
      spdlog::error("PDReplace: Failed to create PD with new device {}", text);
      outcome = grpc::Status(static_cast<grpc::StatusCode>(result.code()), result.error_message());
    } else if (s.pd_map.count(guid) == 0) {
      outcome = replace_refusal(grpc::StatusCode::UNKNOWN,
                                "Cannot find new created PD" + std::to_string(old_id));
    } else {
      std::shared_ptr<ZolvaPhysicalDrive> new_pd = s.pd_map.at(guid);
      dg->add_pd(new_pd, static_cast<size_t>(position));
      s.append_pending_attach(new_pd);
      const bool running = s.kick_gpu_thread(false);
      s.config->update_dg(*dg);
      if (grpc::Status st = s.save_or_report("PDReplace: ", old_name + " is replaced with " + text,
                                             "the replacement");
          !st.ok()) {
        return st;
      }
      spdlog::info("PD{}: Replace with {} successfully", old_id, text);
      if (!running) return s.kick_failure("PD" + std::to_string(old_id) + " replaced");
      return grpc::Status::OK;
    }
  } else {
    spdlog::error("PDReplace: Unexpected error to create PD with new device {}", text);
    if (outcome.ok())
      outcome = grpc::Status(grpc::StatusCode::UNKNOWN,
                             "Cannot find new created PD" + std::to_string(old_id));
  }

  // Recovery: the old drive back in its place.
  spdlog::error("PDReplace: Replace failed, trying to recover previous PD {}", old_guid);
  PdAddRecord record;
  record.pd_id = old_id;
  record.timeout_ms = old_timeout;
  record.restricted_nr_sects = old_restricted;
  record.uuid = old_uuid;
  if (s.config->add_pd(old_guid, old_type, old_flags, record) < 0) {
    spdlog::error("PDReplace: Failed to recover previous PD {}", old_guid);
    save_config_and_notify(s);
    return outcome;
  }
  const zvapi::PhysicalDriveConfig entry = s.config->conf().pd_map_v3().at(old_id);
  std::shared_ptr<ZolvaPhysicalDrive> back(
      create_physical_drive(s.kernel, s.dma, s.gpu, s.led_manager, &s.ipc_page, entry));
  if (!back) {
    // No object for the old entry: keep the entry, so that the drive returns at the next start.
    spdlog::error("PDReplace: Failed to recover previous PD {}", old_guid);
    save_config_and_notify(s);
    return outcome;
  }
  s.pd_map[old_guid] = back;
  dg->add_pd(back, static_cast<size_t>(position));
  if (back->pd_type == zvapi::PDT_NVME_PCI &&
      ioctl_pd_dgid_set(s.kernel, old_guid, static_cast<uint32_t>(back->dg_id)) < 0) {
    spdlog::warn(
        "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we "
        "don't use this PD any more");
  }
  s.config->update_pd(*back);
  save_config_and_notify(s);
  return outcome;
}

grpc::Status ZolvaService::PhysicalDriveReplace(grpc::ServerContext* ctx,
                                                const zvapi::PhysicalDriveReplaceRequest* req,
                                                zvapi::PhysicalDriveReplaceReply*) {
  if (grpc::Status denied = check_api_caller(ctx, __func__); !denied.ok()) return denied;
  return ServiceCalls::pd_replace(*this, *req);
}

// ---------------------------------------------------------------------------------------------
// PhysicalDriveEdit

namespace {

// A whole number in C notation (decimal, 0x hexadecimal, leading-0 octal); false for any
// other text.
bool parse_dg_id(const std::string& text, long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 0);
  return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

grpc::Status ServiceCalls::pd_edit(ZolvaService& s, const zvapi::PhysicalDriveEditRequest& req) {
  std::lock_guard<std::mutex> service_lock(s.service_mutex);
  spdlog::debug("PhysicalDriveEdit: pd_id {} attr {} val {}", req.pd_id(), req.attr(), req.val());
  if (grpc::Status st = s.check_ready(); !st.ok()) return st;
  const std::string name = "PD" + std::to_string(req.pd_id());
  std::string guid;
  if (s.config->get_pd_guid(req.pd_id(), guid) != 0 || s.pd_map.count(guid) == 0 ||
      !s.pd_map.at(guid)) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, name + " not found");
  }
  std::shared_ptr<ZolvaPhysicalDrive> pd = s.pd_map.at(guid);
  auto not_in_valid_state = [&] {
    return grpc::Status(
        grpc::StatusCode::FAILED_PRECONDITION,
        name + " not in valid state: " + pd_state_to_string(static_cast<int32_t>(pd->state)));
  };

  if (req.attr() == "marker") {
    // A member's marker changes what the GPU serves.
    if (pd->dg_id >= 0) {
      if (grpc::Status st = s.check_gpu_usable(); !st.ok()) return st;
    }
    const int32_t marker = pd_marker_from_string(req.val());
    if (marker == zvapi::PDM_UNKNOWN) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker");
    }
    const int r = pd->set_marker(marker);
    if (r < 0) return not_in_valid_state();
    if (r > 0 && pd->dg_id >= 0) {
      if (r == kPdStateBecameActive) {
        auto it = s.dg_map.find(pd->dg_id);
        if (it != s.dg_map.end() && it->second) {
          ZolvaDriveGroup& dg = *it->second;
          if (dg.state == zvapi::DGS_RESYNC) {
            dg.sync_pos = 0;
            dg.sync_pos_pinned = true;
          }
          if (pd->reset_pd() == 0) s.append_pending_attach(pd);
          s.config->update_dg(dg);
        }
      } else if (r == kPdStateStoppedActive) {
        s.append_pending_detach(pd);
      }
      s.config->update_pd(*pd);
      // The drive has changed state in the driver already: there is no going back.
      grpc::Status saved =
          s.save_or_report("PDEdit: ", "The marker of " + name + " is changed", "the change");
      if (!s.kick_gpu_thread(false) && saved.ok()) return s.kick_failure(name + ": marker changed");
      return saved;
    }
    s.config->update_pd(*pd);
    return s.save_or_report("PDEdit: ", "The marker of " + name + " is changed", "the change");
  }

  if (req.attr() == "hotspare") {
    if (pd->state != zvapi::PDS_UNCONFIGURED_GOOD && pd->state != zvapi::PDS_HOTSPARE) {
      return not_in_valid_state();
    }
    const bool none = req.val() == "none";
    const bool global = req.val() == "global";
    std::set<int32_t> dgs;
    if (!none && !global) {
      std::vector<std::string> pieces;
      split(req.val(), ", ", pieces);
      for (const std::string& piece : pieces) {
        long id = 0;
        // Text that is not wholly a number names no group (it is not taken as group 0).
        if (parse_dg_id(piece, id) && id >= INT32_MIN && id <= INT32_MAX &&
            s.dg_map.count(static_cast<int32_t>(id)) != 0) {
          dgs.insert(static_cast<int32_t>(id));
        } else {
          spdlog::warn("Invalid DG ID for hotspare: {}", piece);
        }
      }
      // A spare of no group would be stored nowhere: refused before anything changes.
      if (dgs.empty()) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "Invalid hotspare value: " + req.val() +
                                " (\"none\", \"global\", or ids of existing DGs separated by "
                                "commas)");
      }
    }
    const ZolvaService::ConfigBefore before = s.config_before();
    std::set<int32_t> old_dgs;
    const bool was_spare = s.hotspares.dgs_of_pd(guid, old_dgs) == 0;
    // A spare given other groups stays a spare throughout (no state change, no event).
    if (none) {
      s.hotspares.remove_pd(guid);
    } else {
      s.hotspares.assign_pd(pd, global ? std::set<int32_t>{kGlobalSpareDg} : dgs);
    }
    s.hotspares.save(s.config->conf());
    s.config->update_pd(*pd);  // the stored flags follow PDF_HOTSPARE
    return s.save_or_undo(before, "PDEdit: ", [&] {
      if (was_spare)
        s.hotspares.assign_pd(pd, old_dgs);
      else
        s.hotspares.remove_pd(guid);
    });
  }

  if (req.attr() == "locating") {
    const ZolvaService::ConfigBefore before = s.config_before();
    const uint32_t old_flags = pd->flags;
    if (req.val() == "start") {
      spdlog::info("PD{}: Start locating", req.pd_id());
      if (s.led_manager) s.led_manager->locate_pd(make_led_target(*pd));
      pd->flags |= zvapi::PDF_LOCATING;
    } else if (req.val() == "stop") {
      spdlog::info("PD{}: Stop locating", req.pd_id());
      if (s.led_manager) s.led_manager->update_pd_led(make_led_target(*pd));
      pd->flags &= ~static_cast<uint32_t>(zvapi::PDF_LOCATING);
    } else {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + req.val());
    }
    s.config->update_pd(*pd);
    return s.save_or_undo(before, "PDEdit: ", [&] {
      pd->flags = old_flags;
      if (!s.led_manager) return;
      if ((old_flags & zvapi::PDF_LOCATING) != 0) {
        s.led_manager->locate_pd(make_led_target(*pd));
      } else {
        s.led_manager->update_pd_led(make_led_target(*pd));
      }
    });
  }

  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + req.attr());
}

grpc::Status ZolvaService::PhysicalDriveEdit(grpc::ServerContext* ctx,
                                             const zvapi::PhysicalDriveEditRequest* req,
                                             zvapi::PhysicalDriveEditReply*) {
  if (grpc::Status denied = check_api_caller(ctx, __func__); !denied.ok()) return denied;
  return ServiceCalls::pd_edit(*this, *req);
}

}  // namespace zolva
