// ZolvaDriveGroup: the service's model of one drive group (DG): RAID mode, member drives, size
// and the share given to virtual drives, flags and state, initialisation/resynchronisation
// position, and its virtual drives (virtual_drive.h).
//
// No lock of its own: every caller holds the service-wide mutex, or is the GPU thread acting
// while the thread that kicked it holds that mutex. Per-member jobs (deallocation, resets,
// cache flushes) run in a TaskGroup and touch only their own member.
//
// Units: `block_num`, `free_block_num`, `used_block_num`, VD offsets and lengths are 4096-byte
// blocks; `sync_pos` and the *_sects results are 512-byte sectors of one member; all ones in
// `sync_pos` means nothing is left to do.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zolvaserver/gpu/ipc_page.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/raid/raid_context.h"
#include "zolvaserver/raid/virtual_drive.h"

namespace zvapi {
class VirtualDriveConfig;
}

namespace zolva {

struct DgStateInput;

class CCManager;
class ZolvaPhysicalDrive;
class DMASpace;
class ZolvaEventDB;

// The outcome of replace_pd: the new drive in the old one's place, the old drive no member
// of the group, or the new drive's reset failed (`reset_error` its result; nothing changed).
struct ReplacePdResult {
  enum class Status { kReplaced, kNotAMember, kResetFailed };
  Status status = Status::kReplaced;
  ErrnoResult reset_error = 0;
  bool ok() const { return status == Status::kReplaced; }
};

// The outcome of stop_vd_by_id: stopped, no such VD, or the driver's error in stopping it
// (`driver_error`, negative).
struct StopVdResult {
  enum class Status { kStopped, kNoSuchVd, kDriverFailed };
  Status status = Status::kStopped;
  ErrnoResult driver_error = 0;
  bool ok() const { return status == Status::kStopped; }
};

// Flags, modes, states and init types are the zvapi enums (DGF_*, DGM_*, DGS_*, DGIT_*).
inline constexpr uint64_t kSyncDone = ~0ull;  // `sync_pos`: nothing left to do
inline constexpr uint32_t kMaxVdsPerDg = 8;   // VD ids 0..7

// Byte map of a group's 288-byte layout record (IPC page 1152 + 288 g; the current table the
// kernels run is at 288 g).
namespace dgrec {
constexpr std::size_t kMode = 0;           // u16 DriveGroupMode
constexpr std::size_t kState = 2;          // u16 DriveGroupState
constexpr std::size_t kMembers = 4;        // u8 member count, 0 when not up
constexpr std::size_t kCcPolicy = 5;       // u8 CCPolicy while a check runs on the group
constexpr std::size_t kFlags = 6;          // u8 bit 0 = DGF_READONLY
constexpr std::size_t kZeroInit = 7;       // u8
constexpr std::size_t kSpeed = 8;          // u8 background-pass speed
constexpr std::size_t kSizeBlocks = 16;    // u64
constexpr std::size_t kResumeSector = 24;  // u64
constexpr std::size_t kMemberBase = 32;    // 8 bytes per member index 0..31
constexpr std::size_t kMemberBytes = 8;
constexpr unsigned kMaxMembers = 32;
constexpr std::size_t pending(int dg_id) {
  return 1152 + 288 * static_cast<std::size_t>(dg_id);
}
constexpr std::size_t current(int dg_id) {
  return 288 * static_cast<std::size_t>(dg_id);
}
}  // namespace dgrec

// What the layout record reads of the consistency-check manager for one group: whether the
// manager's running task is checking this group now, its policy and current position.
struct DgCcCheck {
  bool checking = false;
  uint32_t policy = 0;   // CCPolicy
  uint64_t cur_pos = 0;  // sectors of one member
};

class ZolvaDriveGroup {
 public:
  using DriveRef = std::shared_ptr<ZolvaPhysicalDrive>;

  // Construction (without the create_dg steps): stores the fields (the page, kernel handle,
  // queue-pair table, event store and consistency-check manager from `context`), computes
  // all_nvme_pci, dblfwd_forced and parity_count, skips the head stripe when asked, then
  // refresh_state(). The context's page may be null (no page: nothing is published).
  ZolvaDriveGroup(int32_t id, int32_t mode, uint64_t block_num, std::vector<DriveRef> members,
                  const RaidContext& context, uint32_t flags, uint64_t uuid, uint64_t sync_pos,
                  uint32_t rebuild_speed);
  ~ZolvaDriveGroup();
  ZolvaDriveGroup(const ZolvaDriveGroup&) = delete;
  ZolvaDriveGroup& operator=(const ZolvaDriveGroup&) = delete;

  // ---- fields, in this order
  int32_t id = 0;                 // 0..3
  int32_t mode = 0;               // DriveGroupMode
  uint32_t parity_count = 0;      // 1 RAID5, 2 RAID6, else 0
  uint64_t block_num = 0;         // blocks
  uint64_t free_block_num = 0;    // blocks not given to VDs
  uint64_t used_block_num = 0;    // blocks given to VDs plus the head stripe: next VD starts here
  int32_t last_vd_id = -1;        // highest VD id in use, -1 none
  int32_t state = 0;              // DriveGroupState; written only by update_dg_state
  std::vector<DriveRef> members;  // member index = position
  std::map<uint32_t, std::unique_ptr<ZolvaVirtualDrive>> vds;  // by VD id
  IPCPage* ipc_page = nullptr;                                 // not owned
  KernelHandle kernel;
  // The host queue-pair table of the group's entries (setup_dg_queues), not owned.
  std::array<unsigned char, qp::kTableBytes>* qp_table = nullptr;
  // The event store (null: no state or read-only event is recorded) and the consistency-check
  // manager (null: no check shows in the layout record, none is cleared).
  std::shared_ptr<ZolvaEventDB> events;
  std::shared_ptr<CCManager> cc_manager;
  uint32_t flags = 0;             // DriveGroupFlag bits
  uint32_t rebuild_speed = 0;     // RebuildSpeed
  uint64_t sync_pos = kSyncDone;  // sectors of one member
  bool sync_pos_pinned = false;   // the service placed sync_pos; every evaluation clears it
  bool all_nvme_pci = true;
  bool dblfwd_forced = false;
  uint64_t uuid = 0;
  // Ids of the rebuilding members that no member holds a valid copy for (a group in rescue
  // mode): their layout entries show them offline, so the GPU does not rebuild them. Kept by
  // publish_layout, which logs each change once.
  std::set<int32_t> rebuilds_unsourced;

  // ---- kernel driver (0 or the driver call's negative result; the object is unchanged on
  // failure)
  ErrnoResult start_dg();  // IOCTL_DG_CREATE
  ErrnoResult stop_dg();   // IOCTL_DG_DESTROY
  ErrnoResult reset_dg();  // IOCTL_DG_RESET

  // Unbinds every member, zeroes the layout record's member count and clears the group's
  // consistency-check error mark. Refused (error log, nothing changed) while VDs remain.
  void delete_dg();
  // Zeroes the pending layout record's member count: the next launch runs without the group
  // (the next refresh_state publishes it again).
  void withdraw_layout();
  // Flushes the volatile write caches of the active members in parallel: 0 all flushed, -1 not.
  ErrnoResult flush_vwc();
  // Ends a finished initialisation/resynchronisation (worker thread).
  void finish_sync();
  // Stores a new speed; true when the GPU must be told (the caller kicks the GPU thread).
  bool set_rebuild_speed(uint32_t speed);

  // Geometry (dg_geometry.h). An unknown mode: data_pd_count -1; the sizes log
  // "Unknown DG{} mode: {}" and answer 0.
  uint64_t required_pd_sects() const;
  uint64_t sync_total_sects() const;
  int32_t data_pd_count() const;

  // ---- members
  DriveRef find_pd_by_inst(int32_t instance) const;  // empty when none
  void add_pd(const DriveRef& drive, size_t index);  // bound with a rebuild, reset, inserted
  int remove_pd(const DriveRef& drive);              // former index, -2 not a member
  ReplacePdResult replace_pd(const DriveRef& old_drive, const DriveRef& new_drive);

  // ---- state (dg_state.cc)
  // Evaluates the state and publishes the layout record; marks members that dropped out of
  // an up group stale.
  void refresh_state();
  // The evaluation alone: stores and returns the new state, may change `flags`, records the
  // state event when it changed.
  int32_t update_dg_state();
  // Whether the first evaluation of this run gives the attention state that the event store
  // recorded last for this group: its event was recorded when the state began.
  bool repeats_last_run(const DgStateInput& in, int32_t new_state) const;
  // Writes the layout record for the current state (refresh_state after the evaluation);
  // `cc` is what the consistency-check manager says about this group.
  void publish_layout(const DgCcCheck& cc);
  // Keeps rebuilds_unsourced for the current state and members (logging each change); the
  // mark per member index.
  std::vector<bool> update_unsourced_rebuilds();
  // Why the member `pd_id` is not being rebuilt, empty when nothing holds it back.
  std::string rebuild_hold_reason(int32_t pd_id) const;

  // ---- virtual drives (virtual_drive.cc)
  // Adds the record of `entry`; null (error log, nothing changed) when its texts have the
  // wrong lengths, its serial is not a hexadecimal number of at most 64 bits, its offset is
  // not used_block_num, its id is above 7 or already held, or it does not fit.
  ZolvaVirtualDrive* create_vd(const zvapi::VirtualDriveConfig& entry);
  ErrnoResult delete_vd(uint32_t vd_id);  // 0, -1 no such VD
  ZolvaVirtualDrive* find_vd(uint32_t vd_id) const;
  ZolvaVirtualDrive* find_vd_by_block(uint64_t block) const;
  ErrnoResult check_vd(uint32_t vd_id);  // 0 idle, -16 busy, -1 no such VD
  StopVdResult stop_vd_by_id(uint32_t vd_id);
  void set_readonly(bool on);
  // 16 upper-case hex digits: FNV-1a 64 of mode, member guids, VD id and size in decimal.
  std::string vd_name_hash(uint32_t vd_id, uint64_t size) const;

  // Record operations on a VD of this group.
  ErrnoResult start_vd(ZolvaVirtualDrive& vd);   // IOCTL_VD_CREATE; 0 also when skipped
  ErrnoResult resume_vd(ZolvaVirtualDrive& vd);  // IOCTL_VD_RESUME; 0 also when skipped
  ErrnoResult stop_vd(ZolvaVirtualDrive& vd);    // IOCTL_VD_DESTROY
  ErrnoResult check_vd_busy(ZolvaVirtualDrive& vd);

  // Stripe cache (defined in stripe_cache.cc): attaches vd.cache_vd in front of `vd`.
  ErrnoResult setup_stripe_cache(ZolvaVirtualDrive& vd, bool clean);
};

// Builds a group from a configuration entry: settles flags and start position, deallocates
// the members of a new group (only when `new_group`: a group made by DriveGroupCreate; a group
// rebuilt at service start is never trimmed), resets the members that are not NVMe on PCI,
// then constructs it. `members` is taken over. Null only when the object cannot be allocated.
std::unique_ptr<ZolvaDriveGroup> create_dg(int32_t id, int32_t mode, uint64_t block_num,
                                           std::vector<std::shared_ptr<ZolvaPhysicalDrive>> members,
                                           const RaidContext& context, uint32_t flags,
                                           uint64_t uuid, uint64_t sync_pos, int32_t init_type,
                                           uint32_t rebuild_speed, bool new_group = false);

// A VD size in bytes rounded up to whole stripes (data members x 4096), in blocks.
uint64_t align_vd_size(const ZolvaDriveGroup& group, uint64_t bytes);

// Fills the group's 128 queue-pair entries (2079 + 128 g + q) of its host queue-pair table
// (group.qp_table; none: nothing is written, error log) and adds their numbers to `changed`
// (GPU thread, kernels stopped).
void setup_dg_queues(const ZolvaDriveGroup& group, const DMASpace& dma,
                     std::set<unsigned>& changed);

}  // namespace zolva
