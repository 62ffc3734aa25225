// ZolvaPhysicalDrive: one drive under management (NVMe on PCI, NVMe over a fabric, SCSI disk,
// any block device, or a fake drive without hardware). The base class holds what every kind
// shares and declares the 18 virtual operations in their slot order; the kinds live in
// nvme_pci_drive.h, nvme_fabric_drive.h, scsi_drive.h, block_device_drive.h and fake_drive.h.
//
// Locking: the base class has no lock. Drive objects are used under the service-wide mutex or
// by one per-drive job that owns the drive while it runs; two jobs never work on one drive at
// once. NVMe PCI drives also run a SMART thread that touches only its SMART fields (under the
// drive's own `smart_mutex`, a leaf lock).
//
// Error results are negative errno-style numbers (ErrnoResult): -1 generic, -2 nothing found, -5
// failed control code, -16 busy, -19 no device, -22 invalid, -103 already done, -129 not supported
// by the kind, -132 metadata transfer larger than its region.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "zolvaapi.pb.h"
#include "zolvaserver/gpu/dma_record.h"
#include "zolvaserver/led/led_types.h"
#include "zolvaserver/led/pci_address.h"
#include "zolvaserver/ondisk/config_copy.h"
#include "zolvaserver/ondisk/meta_layout.h"  // kDiskMetaReserve
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/raid/raid_context.h"

namespace zolva {

class ZolvaHandle;
class DMASpace;
class GPUDevice;
class ZolvaLedManager;
class IPCPage;
class ResourceUpdateNotifier;
class ZolvaEventDB;
struct DiskList;

// Three addresses (host, device, physical) of one mapped 4 KiB doorbell page; all zero while
// unmapped. `physical` is the "third address" handed back on unmap.
using DoorbellMapping = DmaRecord;

// The published SMART record of a drive.
struct SmartRecord {
  std::array<uint8_t, 512> log{};  // NVMe SMART / Health Information log page as read
  bool valid = false;
  uint16_t temperature = 0;  // degrees Celsius: composite temperature (Kelvin) less 273
};

// The state a drive's flags give (not missing): what update_pd_state derives, and, over the
// flags read at load (`stored_flags`), the state the drive had when the service last ran.
uint32_t pd_state_of_flags(uint32_t flags);

// Modes of update_pd_state.
inline constexpr int kPdModeMissing = -1;
inline constexpr int kPdModeNormal = 0;
inline constexpr int kPdModeRevive = 1;

// Results of update_pd_state.
inline constexpr int kPdStateUnchanged = 0;
inline constexpr int kPdStateChanged = 1;        // activity unchanged
inline constexpr int kPdStateBecameActive = 2;   // now PDS_ONLINE or PDS_REBUILD
inline constexpr int kPdStateStoppedActive = 3;  // was active, is not any more

// The slot address a drive has before its slot is known.
inline constexpr uint64_t kPdNoSlotAddr = 0x00000000FFFFFFFFull;
// The smallest SCSI, NVMe-oF or block disk accepted (its last kDiskMetaReserve bytes hold the
// metadata area).
inline constexpr uint64_t kPdDiskMinBytes = 0x8000000ull;  // 128 MiB
// Queue parameters every disk kind reports.
inline constexpr uint32_t kPdDiskNrq = 65;
inline constexpr uint32_t kPdDiskQlen = 9;
inline constexpr uint32_t kPdDiskLbaShift = 9;

class ZolvaPhysicalDrive {
 public:
  // Copies pd_type, guid, dg_id, pd_id, flags, rebuild_pos, sed_key, timeout_ms, uuid and
  // restricted_nr_sects from the entry (PDF_DBLFWD is dropped unless the kind is NVMe PCI) and
  // the kernel handle, DMA space, queue-pair table, GPU device, LED manager, page, event store
  // and notifier from `context`. Registers nothing anywhere.
  ZolvaPhysicalDrive(const RaidContext& context, const zvapi::PhysicalDriveConfig& config);
  virtual ~ZolvaPhysicalDrive();  // slot 17
  ZolvaPhysicalDrive(const ZolvaPhysicalDrive&) = delete;
  ZolvaPhysicalDrive& operator=(const ZolvaPhysicalDrive&) = delete;

  // ---- The virtual operations, in slot order.
  virtual DoorbellMapping get_doorbell_addrs() = 0;  // 0
  virtual uint32_t get_db_stride() = 0;              // 1: bytes between doorbells
  virtual bool is_hdd() = 0;                         // 2
  virtual void setup_dblfwd() {}                     // 3: GPU thread, before launch
  virtual void clear_dblfwd() {}                     // 4
  virtual void update_led() {}                       // 5: LED for `state`
  virtual ErrnoResult reset() { return 0; }          // 6
  // 7: rebuilds the drive's entries (instance x 65 + q - 1) of its host queue-pair table
  // (qp_table) and adds their numbers to `changed`. One body for every kind.
  virtual void reset_qps(std::set<unsigned>& changed);
  virtual ErrnoResult dealloc() = 0;               // 8
  virtual ErrnoResult disable() { return 0; }      // 9
  virtual bool check_smart() { return false; }     // 10: true = drive now removed
  virtual ErrnoResult get_vwc(bool& enabled) = 0;  // 11
  virtual ErrnoResult set_vwc(bool enabled) = 0;   // 12: callers pass false
  virtual uint32_t get_nsid() { return 1; }        // 13
  virtual ErrnoResult internal_io(
      const InternalIoRequest& request) = 0;  // 14: type 0 read, 1 write, 2 flush
  virtual ErrnoResult hot_plugged() = 0;      // 15
  virtual ErrnoResult hot_removed() = 0;      // 16

  // ---- Common operations (physical_drive.cc).
  // Slot 6 / 9 with up to 3 calls while busy (-16); a failure makes the drive count as removed
  // (slot 16). A missing drive is not touched (0).
  ErrnoResult reset_pd();
  ErrnoResult disable_pd();
  // NUMA node of `devpath` for an NVMe PCI drive in a state with metadata; else -1. Asked of
  // the device at every call (an open, a query and a close): a failed query is not kept.
  int32_t numa_node() const;
  // The path numa_node() asks: `devpath` for an NVMe PCI drive in a state with metadata, else
  // empty. A listing takes it with the array's lock held and asks numa_node_of() after
  // releasing it, so that the device queries of many drives do not hold the lock.
  std::string numa_query_path() const;
  // The LED request of this drive (slot word, device address, path, state).
  LedTarget led_target() const;
  // update_led body of the NVMe PCI and SCSI kinds: locate when PDF_LOCATING, else the pattern
  // of the state.
  void update_slot_led();

  // ---- State (pd_state.cc).
  // Derives `state` from `flags` (mode kPdModeMissing forces PDS_MISSING; kPdModeRevive lets a
  // missing drive come back), mirrors state and rebuild position into the IPC page slot of
  // `instance` (when >= 0) on every call, and on a change switches the LED and records the
  // state event; always notifies [ZOLVA_PD]. Returns one of kPdState*.
  int update_pd_state(int mode);
  void set_rebuild_progress(uint64_t position);  // only in PDS_REBUILD
  void finish_rebuild();
  void bind_dg(int32_t dg, bool rebuild);
  void unbind_dg();
  void mark_degraded_if_inactive();
  int set_marker(int32_t marker);  // zvapi::PhysicalDriveMarker
  // Unlocks a locked self-encrypting drive with `sed_key`: 0 when none is set, not locked or
  // unlocked now, and when the drive has no driver instance (nothing to ask: retried when
  // the device arrives); else the Opal client's result, with its reason in sed_failure.
  int sed_unlock_if_locked();
  // Tries `key` on the drive now (a locked drive is unlocked, an unlocked one is given the same
  // Set, which proves the key and changes nothing): an empty text when it serves (a drive
  // without driver instance or not self-encrypting included), else the reason it failed.
  // sed_key becomes `key` either way: it is the one the configuration holds.
  std::string sed_try_key(const std::string& key);
  // Whether the drive's global locking range is locked (Level 0 Discovery): 1 or 0; -2 without
  // a driver instance, -13 when the query failed.
  int sed_locked();
  // Whether the drive is self-encrypting (sed_query_supported through its driver instance):
  // 1 or 0; -2 when it has no driver instance to ask, -13 when the query failed.
  int sed_supported();

  // ---- On-disk metadata (defined in pd_metadata.cc). Regions: kMetaHeaderRegion 0 (4096
  // bytes), kMetaConfigRegion 1 (2 MiB), at byte nr_sects x 512 + region offset.
  ErrnoResult internal_read_metadata(int region, void* buffer, size_t size);
  ErrnoResult internal_write_metadata(int region, const void* buffer, size_t size);
  ErrnoResult internal_write(const void* buffer, uint64_t address, size_t size);
  // Where the restore looks for this drive's copy when that is not where the service keeps it:
  // the start of a second metadata area, in sectors, for a drive whose restricted size ends
  // before its full usable size (the restore knows no restriction and reads at the disk size
  // less the end reserve). 0 when the two places agree, or when the second area would overlap
  // the first. The second area lies beyond the usable size: writing it overwrites no data.
  uint64_t restore_copy_sects() const;
  // internal_write_metadata into the area that starts at sector `area_sects`.
  ErrnoResult internal_write_metadata_at(uint64_t area_sects, int region, const void* buffer,
                                         size_t size);
  // Start-up check of the drive's copy against the running configuration; -22 for every
  // finding. A foreign magic or UUID takes the drive offline (PDF_DISABLED, stored); a read
  // that still fails after a few attempts leaves it missing for this run, flags unchanged.
  // A copy of the running UUID with a later epoch (a save that could not write the file wrote
  // the copies) is kept in newer_copy for the start to take; newer_copy is emptied otherwise.
  // A drive outside any group whose header region is all zero never had a copy: it stays in
  // service, and the next save writes the copy.
  ErrnoResult check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low);
  // What the last check_metadata found newer than the running configuration (see there).
  // Start-up only: the start reads it once every drive is checked.
  std::optional<zvapi::ZolvaConfig> newer_copy;
  // Whether the header region reads back as all zero bytes (false when it cannot be read).
  bool header_never_written();
  // The configuration UUID of the drive's copy {uuid_low, uuid_high} when the copy reads back
  // whole and checks out (current format, both checksums, decodes) and carries one; nothing
  // otherwise, and for a drive without metadata. Changes nothing.
  std::optional<std::pair<uint64_t, uint64_t>> copy_uuid();
  // The drive's copy as copy_uuid reads it (header and decoded configuration), or nothing.
  std::optional<ConfigCopy> valid_copy();
  ErrnoResult wipe_metadata();

  // ---- Data (fields in their documented order).
  std::shared_ptr<ZolvaHandle> kernel;
  std::shared_ptr<DMASpace> dma;
  std::array<unsigned char, qp::kTableBytes>* qp_table = nullptr;  // not owned; see RaidContext
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<ZolvaLedManager> led_manager;
  IPCPage* ipc_page = nullptr;  // not owned; null: no page to mirror into
  // The notifier (null: no listener hears) and the event store (null: no state event is
  // recorded).
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<ZolvaEventDB> events;
  uint32_t pd_type = 0;  // zvapi::PhysicalDriveType
  std::string guid;
  std::string devpath;
  int32_t slot_id = -1;
  int32_t dg_id = -1;
  int32_t pd_id = 0;
  int32_t instance = -1;  // kernel-driver id; -1: no driver object
  uint64_t slot_addr = kPdNoSlotAddr;
  std::string model;
  uint64_t nr_sects = 0;  // usable 512-byte sectors, multiple of 8
  // nr_sects as it would be without restricted_nr_sects (0 for kinds without a disk).
  uint64_t full_nr_sects = 0;
  uint32_t nrq = 0;
  uint32_t qlen = 0;       // power of two
  uint32_t lba_shift = 0;  // 9 or 12
  uint32_t flags = 0;      // zvapi::PhysicalDriveFlag bits
  uint32_t state = zvapi::PDS_UNKNOWN;
  // The flags of the entry the drive was built from: a failure state that they already give
  // (failed, offline, unconfigured bad) was recorded when it arose, so the drive's first
  // state of this run records no event for it again.
  uint32_t stored_flags = 0;
  uint64_t rebuild_pos = ~0ull;  // 4 KiB blocks; all ones: none
  std::string sed_key;
  std::string sed_failure;  // why the last unlock failed (sed_unlock_if_locked); empty if none
  uint32_t timeout_ms = 0;
  uint64_t uuid = 0;
  bool dblfwd = false;
  bool dblfwd_forced = false;
  uint64_t restricted_nr_sects = 0;  // 0: none
  uint64_t dev_addr = 0;
  SmartRecord smart;

 protected:
  // Text of `state` for logs ("online", "missing", ...).
  std::string state_text() const;
};

// Builds the drive of the entry's kind and initialises it; null for PDT_UNKNOWN,
// PDT_NVME_FABRIC_NS and unknown kinds. A drive whose initialisation fails is still returned,
// in PDS_MISSING. The caller owns the object.
ZolvaPhysicalDrive* create_physical_drive(const RaidContext& context,
                                          const zvapi::PhysicalDriveConfig& config);

// Classifies an identity text typed by an administrator ("zolva.nvmeof:", "zolva.fake:",
// "zolva.blk:<path>", "t10."/"naa." WWIDs, NQNs and other disk identities): 0 with the device
// path and kind (zvapi::PhysicalDriveType), or -2 when no listed disk has it. Lists the system
// disks itself when `disks` is null.
ErrnoResult parse_wwid(const std::string& wwid, std::string& devpath, int32_t& kind,
                       const DiskList* disks);

// NUMA node of the device at `path` (a numa_query_path()), asked of the device now: -1 for an
// empty path or a failed query. Needs no lock.
int32_t numa_node_of(const std::string& path);

// bdf_to_string (the "ddddd:bb:dd.f" text of a slot address) is zolvaserver/led/pci_address.h's.

// The usable size rule: min(restriction, raw) where a restriction of 0 is absent, rounded down
// to a multiple of 8 sectors.
uint64_t usable_sectors(uint64_t raw_sectors, uint64_t restricted_nr_sects);
// The same for a disk of `bytes` with the metadata reserve (kDiskMetaReserve) kept back at its
// end: 0 when the disk is not larger than the reserve.
uint64_t usable_disk_sectors(uint64_t bytes, uint64_t restricted_nr_sects = 0);

}  // namespace zolva
