#pragma once

// The managed-resources snapshot: fills a zvapiv2.ManagedResourcesInfo from what the
// management service holds. The service implements SnapshotSource over its tables and
// calls fill_managed_resources while holding its service-wide mutex
// (collect_managed_resources); the builder takes no lock and changes nothing else.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaapiv2.pb.h"

namespace zolva {

// One physical drive of the drive table.
struct SnapshotDrive {
  uint64_t uuid = 0;
  int32_t id = 0;
  int32_t dg_id = -1;
  std::string guid;
  int32_t slot_id = -1;
  int32_t state = 0;  // zvapi::PhysicalDriveState
  int32_t type = 0;   // zvapi::PhysicalDriveType
  std::string model;
  uint64_t sectors = 0;      // 512-byte sectors
  uint32_t flags = 0;        // PhysicalDriveFlag bits
  uint64_t rebuild_pos = 0;  // sectors
  std::string dev_path;
  uint8_t smart_critical_warning = 0;  // byte 0 of the last SMART / health log
  uint8_t smart_percentage_used = 0;   // byte 5
};

// One virtual drive of a drive group.
struct SnapshotVirtualDrive {
  int32_t id = 0;
  int32_t dg_id = 0;
  uint64_t uuid = 0;
  uint64_t blocks = 0;  // 4096-byte blocks
};

// One drive group of the drive-group table.
struct SnapshotDriveGroup {
  uint64_t uuid = 0;
  int32_t id = 0;
  int32_t mode = 0;   // zvapi::DriveGroupMode
  int32_t state = 0;  // zvapi::DriveGroupState
  uint64_t blocks = 0, free_blocks = 0, used_blocks = 0;
  std::vector<uint64_t> member_uuids;     // member order
  int32_t vd_num = 0;                     // as the drive group keeps it
  uint32_t flags = 0;                     // DriveGroupFlag bits
  int32_t rebuild_speed = 0;              // RebuildSpeed value
  uint64_t sync_pos = 0;                  // sectors
  uint64_t sync_end = 0;                  // sectors: end of an initialisation or resync pass
  std::vector<SnapshotVirtualDrive> vds;  // ascending id
};

// The consistency-check manager's part.
struct SnapshotCC {
  int32_t schedule_mode = 0;  // zvapi::CCScheduleMode
  int64_t schedule_base_epoch = 0;
  int64_t next_schedule_epoch = 0;
  int32_t policy = 0;  // zvapi::CCPolicy
  std::set<uint32_t> excluded_dg_ids;
  zvapi::CCTask cur_task;
};

// What the snapshot reads of the management service; called only under its mutex.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // Whether the service initialisation has completed.
  virtual bool ready() = 0;
  // The drive table in ascending byte order of the guid; the drive groups ascending by id.
  virtual std::vector<SnapshotDrive> drives() = 0;
  virtual std::vector<SnapshotDriveGroup> drive_groups() = 0;
  // From the page shared with the GPU: the drive group under rebuild or resync (-1 none)
  // and whether a consistency check runs on a drive group (byte 5 of its record).
  virtual int16_t rebuilding_dg_id() = 0;
  virtual bool cc_running(int32_t dg_id) = 0;
  // The NUMA node of a drive's device (-1 when the query fails); asked only for NVMe
  // drives on PCI in a usable state.
  virtual int32_t numa_node(const SnapshotDrive& drive) = 0;
  // HotspareTable::dgs_of_pd: 0 with the drive-group ids (-1 global) of a spare, else -2.
  virtual int hotspare_dgs(const std::string& guid, std::set<int32_t>& dg_ids) = 0;
  // The virtual drive's device path (stripe_cache_status) and effective state (vd_state).
  virtual std::string vd_dev_path(const SnapshotDriveGroup& dg, const SnapshotVirtualDrive& vd) = 0;
  virtual int32_t vd_state(const SnapshotDriveGroup& dg, const SnapshotVirtualDrive& vd) = 0;
  virtual SnapshotCC cc() = 0;
  // Whether the manager records an inconsistency found in the drive group.
  virtual bool dg_cc_error(int32_t dg_id) = 0;
};

// The four parts, in the order pds, dgs, vds, cc_info. Each does nothing while the
// source is not ready. Texts that are not valid UTF-8 have their invalid sequences
// replaced by U+FFFD, so the reply always parses.
void fill_managed_pds(SnapshotSource& source, zvapiv2::ManagedResourcesInfo* reply);
void fill_managed_dgs(SnapshotSource& source, zvapiv2::ManagedResourcesInfo* reply);
void fill_managed_vds(SnapshotSource& source, zvapiv2::ManagedResourcesInfo* reply);
void fill_managed_cc(SnapshotSource& source, zvapiv2::ManagedResourcesInfo* reply);
void fill_managed_resources(SnapshotSource& source, zvapiv2::ManagedResourcesInfo* reply);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(const std::string& text);

}  // namespace zolva
