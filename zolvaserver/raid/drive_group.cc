/*
 * Builds a drive group and carries it through its life. create_dg settles the flags and the sync
 * position, trims or resets the members, and passes the outcome to the constructor, which derives
 * the space figures and the state. start_dg and stop_dg then register the group with the kernel
 * driver and remove it, and delete_dg lets the members go. Work on many members runs as TaskGroup
 * jobs that are waited for before the method goes on. Some of the group's state also lives in
 * records of the IPC page, which are touched for ids 0 to 3 alone.
 */
#include "zolvaserver/raid/drive_group.h"

#include <spdlog/spdlog.h>

#include <new>
#include <utility>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/task_group.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/dg_geometry.h"
#include "zolvaserver/raid/physical_drive.h"

namespace zolva {
namespace {

// Adds one job per member to `group`; a job that cannot be started counts as failed.
template <class Job>
void add_member_jobs(TaskGroup& group, const std::vector<ZolvaDriveGroup::DriveRef>& members,
                     Job job, int& start_failures) {
  // Each job holds its own reference to the drive, so the drive outlives the job. A job that never
  // started leaves no result in the group, which is why callers that care must check
  // start_failures as well as wait().
  for (const auto& pd : members) {
    try {
      group.add([pd, job]() { return job(*pd); });
    } catch (const std::exception& e) {
      spdlog::error("Cannot start a job for PD{}: {}", pd->pd_id, e.what());
      ++start_failures;
    }
  }
}

bool same_guid(const ZolvaPhysicalDrive& a, const ZolvaPhysicalDrive& b) {
  return a.guid.size() == b.guid.size() && a.guid == b.guid;
}

}  // namespace

ZolvaDriveGroup::ZolvaDriveGroup(int32_t id_, int32_t mode_, uint64_t block_num_,
                                 std::vector<DriveRef> members_, const RaidContext& context,
                                 uint32_t flags_, uint64_t uuid_, uint64_t sync_pos_,
                                 uint32_t rebuild_speed_)
    : id(id_),
      mode(mode_),
      block_num(block_num_),
      free_block_num(block_num_),
      used_block_num(0),
      last_vd_id(-1),
      state(zvapi::DGS_UNKNOWN),
      members(std::move(members_)),
      ipc_page(context.ipc_page),
      kernel(context.kernel),
      qp_table(context.qp_table),
      events(context.events),
      cc_manager(context.cc_manager),
      flags(flags_),
      rebuild_speed(rebuild_speed_),
      sync_pos(sync_pos_),
      sync_pos_pinned(false),
      uuid(uuid_) {
  // A single member of another type clears all_nvme_pci, and a single forced member sets
  // dblfwd_forced for the whole group.
  all_nvme_pci = true;
  dblfwd_forced = false;
  for (const auto& pd : members) {
    if (pd->pd_type != zvapi::PDT_NVME_PCI) all_nvme_pci = false;
    if (pd->dblfwd_forced) dblfwd_forced = true;
  }
  parity_count = dg_parity_count(mode);
  if (flags & zvapi::DGF_SKIP_HEAD_STRIPE) {
    // The head stripe costs one block per data drive: with 4 data drives and 1000 blocks, 4 are
    // used and 996 stay free. With 3 blocks the amount taken is cut to 3, as the unsigned
    // subtraction would otherwise wrap.
    const int32_t data = data_pd_count();
    if (data > 0) {
      const auto head = static_cast<uint64_t>(data);
      // A group smaller than its head stripe gives no VD space at all.
      const uint64_t taken = head < free_block_num ? head : free_block_num;
      used_block_num += taken;
      free_block_num -= taken;
    }
  }
  refresh_state();
}

ZolvaDriveGroup::~ZolvaDriveGroup() = default;

// Prepares the group without telling the kernel driver, which is left to start_dg. The result is
// null if the group object cannot be allocated.
std::unique_ptr<ZolvaDriveGroup> create_dg(int32_t id, int32_t mode, uint64_t block_num,
                                           std::vector<std::shared_ptr<ZolvaPhysicalDrive>> members,
                                           const RaidContext& context, uint32_t flags,
                                           uint64_t uuid, uint64_t sync_pos, int32_t init_type,
                                           uint32_t rebuild_speed, bool new_group) {
  spdlog::info("DG{}: Create DG{} start", id, id);

  uint64_t start = sync_pos;
  // The incoming DGF_DIRTY tells how the group was last left. Without it a sync_pos of 5000 is
  // resumed at 5000; with it the start falls back to 0. Both branches leave the flag set, so that
  // it marks the group as in use from now on.
  if (flags & zvapi::DGF_INCONSISTENT) {
    // keep the flags and the position
  } else if (!(flags & zvapi::DGF_DIRTY)) {
    flags |= zvapi::DGF_DIRTY;  // cleanly shut down, or new
  } else {
    // Not shut down cleanly: redo the pass from the start.
    start = 0;
    // RAID0 has no redundancy to bring back in line, and a group still in DGF_INIT repeats its
    // initialisation from 0, so neither is given DGF_RESYNC.
    if (!(flags & zvapi::DGF_INIT) && mode != zvapi::DGM_RAID0)
      flags |= zvapi::DGF_RESYNC | zvapi::DGF_DIRTY;
    else
      flags |= zvapi::DGF_DIRTY;
  }

  bool quiet = true;
  for (const auto& pd : members) {
    if (pd->is_hdd()) {
      quiet = false;
      break;
    }
  }

  // Only a group made just now has nothing worth keeping on its members: a group rebuilt at
  // service start (even one whose initialisation was cut short) is never trimmed.
  if (new_group && (flags & zvapi::DGF_INIT) && start == 0 && init_type == zvapi::DGIT_DEFAULT &&
      quiet) {
    TaskGroup trims;
    int not_started = 0;
    add_member_jobs(
        trims, members,
        [](ZolvaPhysicalDrive& pd) {
          // A member that is not online counts as a failed trim, so the group cannot skip its
          // initialisation while one member was left out.
          return pd.state == zvapi::PDS_ONLINE ? pd.dealloc() : -kEnoent;
        },
        not_started);
    // wait() stands first so that the jobs are finished whatever not_started says. One failure is
    // enough to keep DGF_INIT and the start at 0, and the ordinary initialisation then covers the
    // group.
    if (trims.wait() == 0 && not_started == 0) {
      start = kSyncDone;
      flags &= ~static_cast<uint32_t>(zvapi::DGF_INIT | zvapi::DGF_ZERO_INIT);
    }
  }

  // Must follow the trim, which clears DGF_INIT on success and so rules out zeroing. With the
  // default type, zeroing is chosen if a member is a hard disk; a group without one whose trim
  // failed keeps DGF_INIT but gains no DGF_ZERO_INIT here.
  if ((flags & zvapi::DGF_INIT) &&
      (init_type == zvapi::DGIT_FOREGROUND || (init_type == zvapi::DGIT_DEFAULT && !quiet)))
    flags |= zvapi::DGF_ZERO_INIT;

  {
    TaskGroup resets;
    std::vector<ZolvaDriveGroup::DriveRef> to_reset;
    for (const auto& pd : members)
      if (pd->pd_type != zvapi::PDT_NVME_PCI) to_reset.push_back(pd);
    int not_started = 0;
    add_member_jobs(
        resets, to_reset, [](ZolvaPhysicalDrive& pd) { return pd.reset_pd(); }, not_started);
    resets.wait();  // failures were logged by the drives
  }

  spdlog::info("DG{}: Create DG{} end", id, id);
  std::unique_ptr<ZolvaDriveGroup> dg(new (std::nothrow) ZolvaDriveGroup(
      id, mode, block_num, std::move(members), context, flags, uuid, start, rebuild_speed));
  return dg;
}

// The size goes to the driver in blocks of 4096 bytes, so 262144 blocks are logged as 1073741824
// bytes. Any nonzero driver result is a failure and is returned unchanged.
ErrnoResult ZolvaDriveGroup::start_dg() {
  spdlog::info("DG{}: Start DG{} start", id, id);
  DgCreatePayload payload{};
  payload.size_blocks = block_num;
  payload.dg_id = static_cast<uint32_t>(id);
  payload.reserved = 0;
  const ErrnoResult rc = ioctl_dg_create(kernel, payload);
  if (rc != 0) {
    spdlog::error("DG{}: Can not create DG in kernel module: {}", id, rc);
    return rc;
  }
  spdlog::info("DG{}: Start DG{} end (mode {} size {} bytes)", id, id, dg_mode_to_string(mode),
               block_num * 4096);
  return 0;
}

ErrnoResult ZolvaDriveGroup::stop_dg() {
  spdlog::info("DG{}: Stop DG{} start", id, id);
  const ErrnoResult rc = ioctl_dg_destroy(kernel, static_cast<uint32_t>(id));
  if (rc != 0) {
    spdlog::error("DG{}: Can not destroy DG in kernel module", id);
    return rc;
  }
  spdlog::info("DG{}: Stop DG{} end", id, id);
  return 0;
}

// Clears the kMembers byte in the pending record and leaves the current record alone. Without a
// valid page, or with an id outside 0 to 3, nothing happens.
void ZolvaDriveGroup::withdraw_layout() {
  if (ipc_page != nullptr && ipc_page->valid() && id >= 0 && id < 4)
    ipc_page->store<uint8_t>(dgrec::pending(id) + dgrec::kMembers, 0);
}

// The virtual drives must be gone first. A refusal shows in the log alone, as there is no return
// value, and leaves the members bound. Unbinding comes before clear(), which drops the group's
// references to the drives.
void ZolvaDriveGroup::delete_dg() {
  spdlog::info("DG{}: Delete DG{} start", id, id);
  if (!vds.empty()) {
    spdlog::error("DG{}: Deleting DG which contains VD", id);
    return;
  }
  for (const auto& pd : members) pd->unbind_dg();
  members.clear();
  withdraw_layout();
  if (cc_manager) cc_manager->clear_dg_cc_error(id);
  spdlog::info("DG{}: Delete DG{} end", id, id);
}

// A pinned position keeps its value, yet the flags are still cleared and the rebuilding members
// are still finished.
void ZolvaDriveGroup::finish_sync() {
  if (!sync_pos_pinned) sync_pos = kSyncDone;
  flags &= ~static_cast<uint32_t>(zvapi::DGF_INIT | zvapi::DGF_RESYNC | zvapi::DGF_ZERO_INIT);
  for (const auto& pd : members)
    if (pd->state == zvapi::PDS_REBUILD) pd->finish_rebuild();
  if (cc_manager) cc_manager->clear_dg_cc_error(id);
}

ErrnoResult ZolvaDriveGroup::flush_vwc() {
  TaskGroup flushes;
  int not_started = 0;
  for (const auto& pd : members) {
    if (!pd_state_is_active(static_cast<int32_t>(pd->state))) continue;
    // The result of get_vwc is ignored, so this preset decides for a drive that cannot answer or
    // leaves the value untouched: it counts as having no cache enabled and is skipped.
    bool enabled = false;
    pd->get_vwc(enabled);
    if (!enabled) {
      spdlog::debug("DG{}: PD{} vwc not enabled; skip flush", id, pd->pd_id);
      continue;
    }
    spdlog::info("DG{}: flush vwc-on PD{}", id, pd->pd_id);
    try {
      flushes.add([pd]() {
        InternalIoRequest req{};
        req.pd_id = static_cast<uint32_t>(pd->pd_id);
        req.instance = static_cast<uint32_t>(pd->instance);
        req.type = kInternalIoNoData;
        req.buffer = 0;
        req.offset = 0;
        req.length = 4096;
        return pd->internal_io(req);
      });
    } catch (const std::exception& e) {
      spdlog::error("Cannot start a job for PD{}: {}", pd->pd_id, e.what());
      ++not_started;
    }
  }
  // The jobs are waited for even if some could not be started. Individual error codes are folded
  // into -kEperm.
  return (flushes.wait() == 0 && not_started == 0) ? 0 : -kEperm;
}

// The return value tells whether the new speed concerns work in progress, not whether it was
// stored: an idle group keeps the new speed and still returns false.
bool ZolvaDriveGroup::set_rebuild_speed(uint32_t speed) {
  if (speed == rebuild_speed) return false;
  rebuild_speed = speed;
  if (state == zvapi::DGS_RECOVERY || state == zvapi::DGS_INIT || state == zvapi::DGS_RESYNC)
    return true;
  // A group in rescue mode rebuilds its members that have a source as a recovering one does.
  if (state == zvapi::DGS_RESCUE) {
    for (const auto& pd : members) {
      if (pd && pd->state == zvapi::PDS_REBUILD && rebuilds_unsourced.count(pd->pd_id) == 0)
        return true;
    }
  }
  // In the remaining states a nonzero kCcPolicy byte in the group's current record also counts as
  // work in progress.
  if (ipc_page != nullptr && ipc_page->valid() && id >= 0 && id < 4)
    return ipc_page->load<uint8_t>(dgrec::current(id) + dgrec::kCcPolicy) != 0;
  return false;
}

// A result of 0 stands for a geometry that could not be computed, so it must not be read as "any
// drive is large enough". The zolva:: prefix is needed because the method hides the free function
// of the same name.
uint64_t ZolvaDriveGroup::required_pd_sects() const {
  return zolva::required_pd_sects(id, mode, members.size(), block_num).value_or(0);
}

uint64_t ZolvaDriveGroup::sync_total_sects() const {
  return zolva::sync_total_sects(id, mode, members.size(), block_num, flags).value_or(0);
}

int32_t ZolvaDriveGroup::data_pd_count() const {
  return zolva::data_pd_count(mode, members.size());
}

ZolvaDriveGroup::DriveRef ZolvaDriveGroup::find_pd_by_inst(int32_t instance) const {
  for (const auto& pd : members)
    if (pd->instance == instance) return pd;
  return {};
}

// An index past the end appends: 9 in a group of 4 becomes 4. The members from that index on move
// up by one.
void ZolvaDriveGroup::add_pd(const DriveRef& drive, size_t index) {
  drive->bind_dg(id, true);
  drive->reset_pd();
  if (index > members.size()) index = members.size();
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(index), drive);
}

// Members are matched by guid, so another object for the same drive will do. The returned index is
// the one held before removal: taking out member 1 of 4 returns 1, and the former members 2 and 3
// become 1 and 2.
int ZolvaDriveGroup::remove_pd(const DriveRef& drive) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (!same_guid(*members[i], *drive)) continue;
    members[i]->unbind_dg();
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
    return static_cast<int>(i);
  }
  return -kEnoent;
}

// The new drive is bound and reset before the old one is let go. If the reset fails, the binding
// is undone and the old member keeps its slot; on success the new drive takes the same index, so
// the order of the other members does not change.
ReplacePdResult ZolvaDriveGroup::replace_pd(const DriveRef& old_drive, const DriveRef& new_drive) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (!same_guid(*members[i], *old_drive)) continue;
    new_drive->bind_dg(id, true);
    const ErrnoResult rc = new_drive->reset_pd();
    if (rc != 0) {
      new_drive->unbind_dg();
      return {ReplacePdResult::Status::kResetFailed, rc};
    }
    members[i]->unbind_dg();
    members[i] = new_drive;
    return {ReplacePdResult::Status::kReplaced};
  }
  return {ReplacePdResult::Status::kNotAMember};
}

}  // namespace zolva
