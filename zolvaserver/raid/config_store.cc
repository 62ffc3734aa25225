// The configuration store: the process-wide instance, its load from conf\zolva.conf, the save
// to the file and to every drive's copy, and the entry operations that take live objects.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <span>
#include <system_error>

#include "w32/message_text.h"
#include "w32/w32.h"
#include "zolvaserver/base/build_version.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/process_cleaner.h"
#include "zolvaserver/base/task_group.h"
#include "zolvaserver/ondisk/config_file_seal.h"
#include "zolvaserver/ondisk/config_uuid.h"
#include "zolvaserver/ondisk/meta_layout.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/files.h"
#include "zolvaserver/platform/nvme_discovery.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/config_damage.h"
#include "zolvaserver/raid/config_load.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/object_identity.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/raid/zolva_version.h"

namespace zolva {
namespace {

// The process-wide instance; guarded by the single-instance lock while it is created or reset.
std::shared_ptr<ZolvaConfig> g_config;

// The system's text of a Windows error number, without the trailing line break.
std::string system_error_text(w32::DWORD error) {
  return w32::system_message_text(error).value_or("error " + std::to_string(error));
}

// Whether the host has an NVMe device with this subsystem NQN: bound to the service's driver,
// else among the system's own.
bool nvme_present(const std::string& guid) {
  std::string path;
  if (zolva_os_nvme_get_devpath(guid, path, true) == 0) return true;
  return zolva_os_nvme_get_devpath(guid, path, false) == 0;
}

// The stored bytes: every drive's key left out of the drive entries (the keys persist only in
// sed_conf), and the bytes must parse back, so nothing that could not be read again is ever
// written. `copy_bytes` are what the drives' copies carry: the same without sed_conf, so that
// a drive taken out of the machine holds no drive key in any form.
bool serialize_for_storage(const zvapi::ZolvaConfig& config, std::string& file_bytes,
                           std::string& copy_bytes) {
  zvapi::ZolvaConfig stored = config;
  for (auto& entry : *stored.mutable_pd_map_v3()) entry.second.clear_sed_key();
  if (!stored.SerializeToString(&file_bytes)) return false;
  stored.clear_sed_conf();
  if (!stored.SerializeToString(&copy_bytes)) return false;
  zvapi::ZolvaConfig back;
  return back.ParseFromString(file_bytes) && back.ParseFromString(copy_bytes);
}

// The file holds the drives' keys (scrambled): it is readable by its owner only from the
// moment it exists, the temporary file included.
constexpr char kOwnerOnly[] = "D:P(A;;FA;;;OW)";

// The configuration file as the platform's write_file writes a file (a temporary file beside
// it, written, flushed and renamed over the target, so a crash never leaves a partial file),
// with the temporary file created owner-only. 0 or the negated Windows error.
int write_config_file(const std::string& path, const std::string& data) {
  const FileReplacement r = replace_file(path, data, kOwnerOnly);
  switch (r.failed) {
    case FileReplacement::kDone:
      return 0;
    case FileReplacement::kSecurity:
      spdlog::error("Failed to make the owner-only descriptor: {}", r.error);
      break;
    case FileReplacement::kCreate:
      spdlog::error("Failed to create file {}: {}", r.temporary, r.error);
      break;
    case FileReplacement::kWrite:
      spdlog::error("Failed to write file {}: {}", path, r.error);
      break;
    case FileReplacement::kFlush:
      spdlog::error("Failed to flush file {}: {}", path, r.error);
      break;
    case FileReplacement::kReplace:
      spdlog::error("Failed to replace file {}: {}", path, r.error);
      break;
  }
  return -static_cast<int>(r.error);
}

// Writes one copy per eligible drive, in PD id order, one job each; waits for all.
void write_drive_copies(const zvapi::ZolvaConfig& config, const std::string& bytes,
                        const PhysicalDriveMap& drives) {
  const std::optional<MetaHeaderBytes> header = build_meta_header(
      bytes, config.uuid_low(), config.uuid_high(), static_cast<int64_t>(std::time(nullptr)));
  DriveList targets;
  for (const auto& [guid, drive] : drives) {
    if (drive && drive_gets_config_copy(*drive)) targets.push_back(drive);
  }
  ErrnoResult failed = 0;
  for (const DriveList& wave : copy_waves(targets)) {
    TaskGroup jobs;  // header, bytes and drives outlive every job: wait() below joins them
    for (const auto& drive : wave) {
      try {
        jobs.add([drive, &header, &bytes] { return write_drive_metadata(*drive, header, bytes); });
      } catch (const std::system_error&) {
        // No thread to be had: write this copy here.
        ErrnoResult rc = write_drive_metadata(*drive, header, bytes);
        if (rc != 0) failed = rc;
      }
    }
    ErrnoResult rc = jobs.wait();
    if (rc != 0) failed = rc;
  }
  if (failed != 0) spdlog::error("Failed to write config to metadata");
}

}  // namespace

// ---- process-wide instance ----

std::shared_ptr<ZolvaConfig> load_zolva_config() {
  std::lock_guard<std::recursive_mutex> lock(single_instance_lock());
  if (g_config) return g_config;
  const int64_t version = running_version();
  if (version < 0) return nullptr;

  const std::string path = get_zolva_conf_path();
  std::optional<std::string> file;
  std::string damage;  // why the file cannot be used; empty when it can
  std::string content;
  WinResult rc = read_file(path, content, false);
  if (rc == 0) {
    const SealCheck seal = check_config_seal(content);
    if (seal.status == SealStatus::kBroken) {
      damage = seal.reason;
    } else {
      file = seal.body;
    }
  } else if (rc == -static_cast<int>(w32::ERROR_FILE_NOT_FOUND) && !path_entry_exists(path)) {
    // Absent: a new installation.
  } else {
    const std::string text = rc == -static_cast<int>(w32::ERROR_FILE_NOT_FOUND)
                                 ? "a link that leads to no file"
                                 : system_error_text(static_cast<w32::DWORD>(-rc.value()));
    spdlog::error("Failed to open config file {}: {}", path, text);
    damage = "it cannot be read: " + text;
  }

  ConfigLoadDeps deps;
  deps.make_uuid = [](uint32_t kind) { return make_object_uuid(kind); };
  deps.uuid_half = [] { return random_uuid_half(); };
  deps.nvme_present = nvme_present;
  deps.save = [](zvapi::ZolvaConfig& config) { return save_zolva_config(config, nullptr); };
  std::unique_ptr<zvapi::ZolvaConfig> loaded;
  if (damage.empty()) loaded = load_config_from_bytes(file, path, version, deps, &damage);
  std::string notice;
  if (!damage.empty()) {
    // The file is damaged: the drives' copies give the configuration, and the file is set
    // aside, never written back. The new file is written at once, so that a start cut short
    // finds it rather than no file at all.
    std::optional<zvapi::ZolvaConfig> taken = config_from_disk_copies(path, damage, notice);
    if (!taken) return nullptr;
    loaded = load_config_from_bytes(taken->SerializeAsString(), path, version, deps);
    if (!loaded || !set_damaged_config_aside(path, notice)) return nullptr;
    spdlog::error("{}", notice);
    if (save_zolva_config(*loaded, nullptr) != 0) return nullptr;
    file = std::string();  // a file exists again: this is no new installation
  }
  if (!loaded) return nullptr;

  g_config = std::make_shared<ZolvaConfig>(std::move(*loaded));
  if (!file) g_config->set_made_without_file();
  if (!notice.empty()) g_config->set_damage_notice(notice);
  add_to_process_cleaner([] { reset_zolva_config(); });
  return g_config;
}

void reset_zolva_config() {
  std::lock_guard<std::recursive_mutex> lock(single_instance_lock());
  g_config.reset();
}

// ---- save ----

int save_zolva_config(zvapi::ZolvaConfig& config, const PhysicalDriveMap* drives,
                      SaveFallback fallback) {
  config.set_config_epoch(config.config_epoch() + 1);
  std::string bytes, copy_bytes;
  if (!serialize_for_storage(config, bytes, copy_bytes)) {
    spdlog::error("Failed to serialize config");
    return -kEio;
  }
  // Every copy must hold the whole configuration: one that no drive can carry is not saved at
  // all, so the file never moves on past its copies. What a copy holds is measured (no drive
  // keys): the keys the file holds besides never reach a drive.
  if (copy_bytes.size() > kMetaConfigRegionSize) {
    spdlog::error("Config size = {} exceeds the {} bytes of a drive's copy; not saved",
                  copy_bytes.size(), kMetaConfigRegionSize);
    return kConfigTooLarge;
  }
  const std::string path = get_zolva_conf_path();
  int rc = write_config_file(path, seal_config_file(bytes));
  if (rc != 0) {
    spdlog::error("Failed to write config to file {}", path);
    if (drives != nullptr && fallback == SaveFallback::kDriveCopies) {
      spdlog::warn("Config epoch {} is written to the drives' copies only", config.config_epoch());
      write_drive_copies(config, copy_bytes, *drives);
    }
    return rc;
  }
  if (drives != nullptr) write_drive_copies(config, copy_bytes, *drives);
  return 0;
}

int save_zolva_config(ZolvaConfig& config, const PhysicalDriveMap* drives, SaveFallback fallback) {
  return save_zolva_config(config.conf(), drives, fallback);
}

std::array<DriveList, 2> copy_waves(const DriveList& drives) {
  DriveList sorted;
  for (const auto& d : drives)
    if (d) sorted.push_back(d);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a->pd_id < b->pd_id; });
  std::map<int32_t, int> seen;  // group id (-1: no group) -> drives of it placed so far
  std::array<DriveList, 2> waves;
  for (const auto& d : sorted) {
    const int n = seen[d->dg_id < 0 ? -1 : d->dg_id]++;
    waves[n % 2 == 1 ? 0 : 1].push_back(d);
  }
  return waves;
}

bool drive_gets_config_copy(const ZolvaPhysicalDrive& drive) {
  return drive.pd_type != zvapi::PDT_FAKE &&
         pd_state_has_metadata(static_cast<int32_t>(drive.state)) &&
         !(drive.flags & zvapi::PDF_NO_METADATA);
}

ErrnoResult write_drive_metadata(ZolvaPhysicalDrive& drive,
                                 const std::optional<MetaHeaderBytes>& header,
                                 const std::string& config) {
  // The size is checked before anything is written: a header whose length region 1 cannot
  // hold would make the copy unreadable.
  if (!header || config.size() > kMetaConfigRegionSize) {
    spdlog::warn("PD{}: Internal write {} size = {} too large. Need <= {}", drive.pd_id,
                 kMetaRegions[kMetaConfigRegion].name, config.size(), kMetaConfigRegionSize);
    spdlog::error("Failed to write config to PD{} ", drive.pd_id);
    return kConfigTooLarge;
  }
  // A restricted drive carries a second copy where the restore looks for it (beyond its
  // usable size); the first is the one the start-up check reads.
  const uint64_t second = drive.restore_copy_sects();
  const uint64_t areas[2] = {drive.nr_sects, second};
  for (uint64_t area : std::span(areas, second != 0 ? 2 : 1)) {
    ErrnoResult rc =
        drive.internal_write_metadata_at(area, kMetaHeaderRegion, header->data(), header->size());
    if (rc < 0) {
      spdlog::error("Failed to write meta header to PD{} ", drive.pd_id);
      return rc;
    }
    rc = drive.internal_write_metadata_at(area, kMetaConfigRegion, config.data(), config.size());
    if (rc < 0) {
      spdlog::error("Failed to write config to PD{} ", drive.pd_id);
      return rc;
    }
  }
  // Written is not yet stored: a copy that a power loss can take back does not count.
  ErrnoResult rc = flush_drive_metadata(drive);
  if (rc < 0) {
    spdlog::error("Failed to flush metadata of PD{}: {}", drive.pd_id, rc);
    return rc;
  }
  spdlog::debug("PD{}: metadata updated successfully", drive.pd_id);
  return 0;
}

// ---- entry operations that take live objects ----

PdRuntime pd_runtime_of(const ZolvaPhysicalDrive& drive) {
  return PdRuntime{drive.pd_id, drive.dg_id, drive.flags, drive.rebuild_pos, drive.timeout_ms};
}

void ZolvaConfig::update_pd(const ZolvaPhysicalDrive& drive) {
  update_pd(pd_runtime_of(drive));
}

void ZolvaConfig::update_pd_slot(const ZolvaPhysicalDrive& drive) {
  update_pd_slot(drive.pd_id, drive.slot_addr);
}

zvapi::DriveGroupConfig& ZolvaConfig::add_dg(
    int32_t mode, int32_t init_type,
    const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& members) {
  std::vector<DgMemberInfo> infos;
  infos.reserve(members.size());
  for (const auto& drive : members) {
    infos.push_back(
        DgMemberInfo{drive->guid, drive->nr_sects, drive->is_hdd(), pd_runtime_of(*drive)});
  }
  return add_dg(mode, init_type, infos);
}

void ZolvaConfig::update_dg(const ZolvaDriveGroup& group) {
  DgRuntime runtime;
  runtime.dg_id = group.id;
  runtime.flags = group.flags;
  runtime.rebuild_speed = static_cast<int32_t>(group.rebuild_speed);
  runtime.sync_pos = group.sync_pos;
  for (const auto& drive : group.members) {
    if (drive) {
      runtime.members.emplace_back(std::make_pair(drive->guid, pd_runtime_of(*drive)));
    } else {
      runtime.members.emplace_back(std::nullopt);
    }
  }
  update_dg(runtime);
}

zvapi::VirtualDriveConfig& ZolvaConfig::add_vd(const ZolvaDriveGroup& group, uint64_t block_offset,
                                               uint64_t block_num) {
  return add_vd(group.id, block_offset, block_num, [&group](int32_t vd, uint64_t blocks) {
    return group.vd_name_hash(static_cast<uint32_t>(vd), blocks);
  });
}

// ---- version and product ----

int64_t running_version() {
  return parse_running_version(build_version);
}

const char* get_product_name() {
  return "Quorvantine";
}

}  // namespace zolva
