#pragma once

// The process-wide stored configuration: one zvapi::ZolvaConfig message, loaded from
// conf\zolva.conf, changed in memory by the entry operations below and saved as a whole to the
// file and to the metadata area of every drive that carries a copy.
//
// Locking: the message has no lock of its own. Every entry operation and every save runs with
// the caller's serialising lock held (service_mutex, or the GPU thread's mutex); the load runs
// once, under the single-instance lock, before the service threads start.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaserver/common/vd_nqn.h"
#include "zolvaserver/ondisk/meta_header.h"
#include "zolvaserver/ondisk/pd_id.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/save_fallback.h"

namespace zolva {

class ZolvaPhysicalDrive;
class ZolvaDriveGroup;

// The service's drive map: drive guid -> drive.
using PhysicalDriveMap = std::map<std::string, std::shared_ptr<ZolvaPhysicalDrive>>;

// The NQN of a virtual drive is kVdNqnPrefix (zolvaserver/common/vd_nqn.h), "SER0001" and the
// VD's serial.
inline constexpr char kVdModel[] = "SER0001";
inline constexpr char kVdFwRev[] = "0.01";

// Arguments of add_pd besides guid, kind and flags. pd_id is in/out: -1 asks for the lowest
// free id; it holds the id taken, or -28 when all 32 are in use.
struct PdAddRecord {
  int32_t pd_id = -1;
  uint32_t timeout_ms = 0;
  uint64_t restricted_nr_sects = 0;
  uint64_t uuid = 0;  // 0: a new identity of kind 0
};

// What update_pd copies from a live drive.
struct PdRuntime {
  int32_t pd_id = -1;
  int32_t dg_id = -1;
  uint32_t flags = 0;
  uint64_t rebuild_pos = ~0ull;
  uint32_t timeout_ms = 0;
};

// One member of a new group (add_dg).
struct DgMemberInfo {
  std::string guid;
  uint64_t nr_sects = 0;
  bool is_hdd = false;
  PdRuntime runtime;
};

// What update_dg copies from a live group. A member position whose drive is absent
// (std::nullopt) keeps the guid the configuration has for it.
struct DgRuntime {
  int32_t dg_id = -1;
  uint32_t flags = 0;
  int32_t rebuild_speed = 0;
  uint64_t sync_pos = ~0ull;
  std::vector<std::optional<std::pair<std::string, PdRuntime>>> members;  // guid, drive
};

// Names a new VD: (vd_id, block_num) -> 16 upper-case hex digits (ZolvaDriveGroup::vd_name_hash).
using VdNameHash = std::function<std::string(int32_t vd_id, uint64_t block_num)>;

PdRuntime pd_runtime_of(const ZolvaPhysicalDrive& drive);

class ZolvaConfig {
 public:
  ZolvaConfig() = default;
  explicit ZolvaConfig(zvapi::ZolvaConfig conf) : conf_(std::move(conf)) {}

  // The stored message itself (maps, cc_conf, hotspares, led_conf, ...).
  zvapi::ZolvaConfig& conf() { return conf_; }
  const zvapi::ZolvaConfig& conf() const { return conf_; }

  // ---- drives ----
  // Enters a drive: the id (lowest free one when record.pd_id is -1), or -28 (also stored in
  // record.pd_id) when all 32 ids are taken. The entry gets uuid, pd_id, dg_id -1, guid, flags,
  // rebuild_pos all ones, pd_type = kind, timeout_ms, restricted_nr_sects, and the in-memory
  // sed_key from sed_conf.
  int32_t add_pd(const std::string& guid, uint32_t kind, uint32_t flags, PdAddRecord& record);
  // The entry add_pd stores for `record.pd_id` (an id, not -1), made but not stored: a drive
  // is built from it before put_pd enters it.
  zvapi::PhysicalDriveConfig make_pd_entry(const std::string& guid, uint32_t kind, uint32_t flags,
                                           const PdAddRecord& record) const;
  // pd_map_v3[entry.pd_id()] := entry.
  void put_pd(const zvapi::PhysicalDriveConfig& entry);
  // pd_map_v3[drive's pd_id] (created when missing) takes dg_id, flags, rebuild_pos, timeout_ms.
  void update_pd(const ZolvaPhysicalDrive& drive);
  void update_pd(const PdRuntime& drive);
  // backup_slot_bdf := bits 0-23 of slot_addr, backup_slot_domain := slot_addr >> 24.
  void update_pd_slot(const ZolvaPhysicalDrive& drive);
  void update_pd_slot(int32_t pd_id, uint64_t slot_addr);
  void remove_pd(int32_t pd_id);
  // 0 with the guid, or -2 when there is no entry.
  ErrnoResult get_pd_guid(int32_t pd_id, std::string& guid) const;

  // ---- drive groups ----
  // A new group at the lowest free id, members in member order (only the five RAID modes).
  zvapi::DriveGroupConfig& add_dg(int32_t mode, int32_t init_type,
                                  const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& members);
  zvapi::DriveGroupConfig& add_dg(int32_t mode, int32_t init_type,
                                  const std::vector<DgMemberInfo>& members);
  // dg_map[group id] (created when missing) takes flags, rebuild_speed, sync_pos and the member
  // guids; each present member's drive entry is refreshed as by update_pd.
  // The ZolvaDriveGroup form is defined with the group class (config_store_dg.cc).
  void update_dg(const ZolvaDriveGroup& group);
  void update_dg(const DgRuntime& group);
  void remove_dg(int32_t dg_id);

  // ---- virtual drives ----
  // A new VD at the lowest free VD id of group dg_id (the group entry must exist, or is created).
  zvapi::VirtualDriveConfig& add_vd(const ZolvaDriveGroup& group, uint64_t block_offset,
                                    uint64_t block_num);
  zvapi::VirtualDriveConfig& add_vd(int32_t dg_id, uint64_t block_offset, uint64_t block_num,
                                    const VdNameHash& name_hash);
  void remove_vd(int32_t dg_id, int32_t vd_id);
  // cache_dg_vd_id := cache_dg_id * 65536 + cache_vd_id, or -1 when cache_dg_id < 0;
  // exported := exported != 0.
  void set_vd_cache(int32_t dg_id, int32_t vd_id, int32_t cache_dg_id, int32_t cache_vd_id,
                    uint32_t exported);

  // ---- self-encrypting-drive keys (sed_conf, stored scrambled with the guid) ----
  // 0, or -22 (nothing stored) for an empty guid or a key whose stored form would not be
  // valid UTF-8 (it could never be saved and read back).
  ErrnoResult set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
  std::string get_sed_key(const std::string& guid, uint32_t range) const;  // empty: none
  bool has_sed_key(const std::string& guid, uint32_t range) const;
  void delete_sed_key(const std::string& guid, uint32_t range);

  // ---- LED ----
  void set_led_config(const zvapi::LedConfig& led);

  // Whether the load made this configuration because conf\zolva.conf did not exist.
  bool made_without_file() const { return made_without_file_; }
  void set_made_without_file() { made_without_file_ = true; }
  // What the load found damaged in zolva.conf and took instead (the file set aside, the
  // configuration taken from the drives' copies); empty when the file was used. The service
  // records it as an event once its event store is open.
  const std::string& damage_notice() const { return damage_notice_; }
  void set_damage_notice(std::string text) { damage_notice_ = std::move(text); }

 private:
  zvapi::ZolvaConfig conf_;
  bool made_without_file_ = false;
  std::string damage_notice_;
};

// The scramble of set_sed_key: byte i of key XOR byte (L-1-(i mod L)) of guid (L = its length,
// not 0). Its own inverse.
std::string scramble_sed_key(const std::string& key, const std::string& guid);

// The process-wide instance: loaded at the first call (under the single-instance lock), the same
// instance afterwards; null when the file cannot be used (the reason is logged). The first load
// registers reset_zolva_config on the process ShutdownCleaner.
std::shared_ptr<ZolvaConfig> load_zolva_config();
// Drops the process-wide reference (the cleaner's action; tests).
void reset_zolva_config();

// A save's result for a configuration larger than a drive's copy region (2 MiB).
inline constexpr int kConfigTooLarge = -kEtoobig;

// Saves: config_epoch + 1; serialise (sed_key of every drive entry left empty) and check that
// the bytes parse back, else "Failed to serialize config" and -5; a drive's copy (the bytes
// without sed_conf) above the 2 MiB of its region is kConfigTooLarge with nothing written; write
// conf\zolva.conf atomically (temporary file, flush, rename; owner-only), else "Failed to write
// config to file
// {}" and the write's result; with a drive map, one write_drive_metadata job per eligible drive
// (not fake, state with metadata, no PDF_NO_METADATA) in a TaskGroup, in the two waves of
// copy_waves, the second begun only when every job of the first has ended; a failed copy logs
// "Failed to write config to metadata" and does not fail the save.
// When the file cannot be written, `fallback` (save_fallback.h) says whether the drives' copies
// are still written; the result is the file's failure either way.
int save_zolva_config(ZolvaConfig& config, const PhysicalDriveMap* drives,
                      SaveFallback fallback = SaveFallback::kNone);
int save_zolva_config(zvapi::ZolvaConfig& config, const PhysicalDriveMap* drives,
                      SaveFallback fallback = SaveFallback::kNone);

// Whether a drive gets a copy at a save.
bool drive_gets_config_copy(const ZolvaPhysicalDrive& drive);

// The order in which a save rewrites the copies in place: two waves, each written and flushed
// before the next begins. The first takes every second drive (in PD id order) of each group and
// of the drives outside any group, the second the rest; so a crash tears the copies of one wave
// at most, and at any moment at least half (rounded down) of each group's drives hold a valid
// copy, old or new. Each wave is in PD id order.
using DriveList = std::vector<std::shared_ptr<ZolvaPhysicalDrive>>;
std::array<DriveList, 2> copy_waves(const DriveList& drives);

// The per-drive job body of a save: header to region 0, then the configuration to region 1,
// then flush_drive_metadata; the copy counts as written only when the flush succeeded ("Failed
// to flush metadata of PD{}: {}" and its result otherwise). No header (a configuration above
// the 2 MiB region) is -132 and writes nothing.
ErrnoResult write_drive_metadata(ZolvaPhysicalDrive& drive,
                                 const std::optional<MetaHeaderBytes>& header,
                                 const std::string& config);

// Makes what was written to the drive durable: an NVMe PCI drive gets the driver's cache flush
// (internal_io type 2, no buffer, length 4096); the disk kinds (SCSI, fabric, block device)
// flush their disk (FlushFileBuffers of `devpath`). Fake drives hold nothing: 0. 0 or negative:
// the driver request's result, -13 when the disk cannot be opened, -5 when the flush fails.
// Defined in pd_metadata.cc.
ErrnoResult flush_drive_metadata(ZolvaPhysicalDrive& drive);

// The version number of this build, -1 when its version text cannot be parsed.
int64_t running_version();
// "Quorvantine".
const char* get_product_name();

}  // namespace zolva
