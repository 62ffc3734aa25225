// The managed-resources snapshot of the resource-change service: ZolvaService's tables seen
// through the notify folder's SnapshotSource, read with array.mutex() held.

#include <mutex>

#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/notify/managed_snapshot.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/virtual_drive.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

// Each query is called back by fill_managed_resources while collect_managed_resources holds
// array.mutex(): a query that reads the array says so first (assert_held), as the analysis does
// not follow the lock into a virtual call made by the notify folder's code.
class ZolvaService::SnapshotQueries final : public SnapshotSource {
 public:
  // Keeps a reference, so the service must outlive this object; collect_managed_resources makes it
  // on the stack for one fill.
  explicit SnapshotQueries(ZolvaService& service) : s_(service) {}

  // Reads an atomic flag and not the array, so no lock is asserted here.
  bool ready() override { return s_.initialized.load(); }

  std::vector<SnapshotDrive> drives() override {
    s_.array.mutex().assert_held();
    std::vector<SnapshotDrive> out;
    for (const auto& [guid, pd] : s_.array.pd_view()) {
      SnapshotDrive d;
      d.uuid = pd->uuid;
      d.id = pd->pd_id;
      d.dg_id = pd->dg_id;
      d.guid = pd->guid;
      d.slot_id = pd->slot_id;
      // Enumerations leave as plain int32_t, so the snapshot types need not know the array's own.
      d.state = static_cast<int32_t>(pd->state);
      d.type = static_cast<int32_t>(pd->pd_type);
      d.model = pd->model;
      d.sectors = pd->nr_sects;
      d.flags = pd->flags;
      d.rebuild_pos = pd->rebuild_pos;
      d.dev_path = pd->devpath;
      // Bytes 0 and 5 of the NVMe SMART log are the critical warning and the percentage used.
      // Without a valid log both fields keep the defaults of SnapshotDrive.
      if (pd->smart.valid) {
        d.smart_critical_warning = pd->smart.log[0];
        d.smart_percentage_used = pd->smart.log[5];
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  std::vector<SnapshotDriveGroup> drive_groups() override {
    s_.array.mutex().assert_held();
    std::vector<SnapshotDriveGroup> out;
    for (const auto& [id, dg] : s_.array.dg_view()) {
      SnapshotDriveGroup g;
      g.uuid = dg->uuid;
      g.id = dg->id;
      g.mode = dg->mode;
      g.state = dg->state;
      g.blocks = dg->block_num;
      g.free_blocks = dg->free_block_num;
      g.used_blocks = dg->used_block_num;
      // An empty member slot is stored as 0 instead of being skipped, so positions still match the
      // group's: members {A, none, C} give {A's uuid, 0, C's uuid}.
      for (const auto& member : dg->members) g.member_uuids.push_back(member ? member->uuid : 0);
      g.vd_num = static_cast<int32_t>(dg->vds.size());
      g.flags = dg->flags;
      g.rebuild_speed = static_cast<int32_t>(dg->rebuild_speed);
      g.sync_pos = dg->sync_pos;
      g.sync_end = dg->sync_total_sects();
      // Only ids, uuid and size are copied per virtual drive. Its path and state are asked for
      // later through vd_dev_path and vd_state, which find the live drive again by these ids.
      for (const auto& [vd_id, vd] : dg->vds) {
        SnapshotVirtualDrive v;
        v.id = static_cast<int32_t>(vd->vd_id);
        v.dg_id = static_cast<int32_t>(vd->dg_id);
        v.uuid = vd->uuid;
        v.blocks = vd->block_num;
        g.vds.push_back(v);
      }
      out.push_back(std::move(g));
    }
    return out;
  }

  int16_t rebuilding_dg_id() override {
    // Comes from the IPC page, not the array, hence no lock assertion; -1 also stands for a page
    // that is not valid.
    return s_.ipc_page.valid() ? s_.ipc_page.load<int16_t>(ipc::kOpDg) : int16_t{-1};
  }

  bool cc_running(int32_t dg_id) override {
    // The range is checked before dg_id goes into the record offset: -1 or kGroups itself answers
    // false without touching the page.
    if (!s_.ipc_page.valid() || dg_id < 0 || dg_id >= static_cast<int32_t>(ipc::kGroups)) {
      return false;
    }
    return s_.ipc_page.load<uint8_t>(dgrec::current(dg_id) + ipc::kDgCcRunning) != 0;
  }

  int32_t numa_node(const SnapshotDrive& drive) override {
    s_.array.mutex().assert_held();
    // The snapshot drive carries no NUMA node, so the live drive is looked up by guid; -1 when the
    // table has none.
    auto it = s_.array.pd_view().find(drive.guid);
    return it == s_.array.pd_view().end() ? -1 : it->second->numa_node();
  }

  int hotspare_dgs(const std::string& guid, std::set<int32_t>& dg_ids) override {
    s_.array.mutex().assert_held();
    // The group ids come back through dg_ids, apart from the returned number.
    return s_.array.spares().dgs_of_pd(guid, dg_ids).value();
  }

  std::string vd_dev_path(const SnapshotDriveGroup& dg, const SnapshotVirtualDrive& vd) override {
    const ZolvaVirtualDrive* v = find(dg, vd);
    return v ? vd_display_path(*v) : std::string();
  }

  int32_t vd_state(const SnapshotDriveGroup& dg, const SnapshotVirtualDrive& vd) override {
    const ZolvaVirtualDrive* v = find(dg, vd);
    // The qualification is needed: inside this class the plain name vd_state finds this member,
    // not the namespace's function. A virtual drive that is not found takes the state of its
    // group's snapshot.
    return v ? ::zolva::vd_state(*v) : dg.state;
  }

  SnapshotCC cc() override {
    SnapshotCC c;
    s_.array.mutex().assert_held();
    // Without a consistency-check manager the caller gets a default SnapshotCC.
    if (!s_.array.handles().cc_manager) return c;
    const CCManager& m = *s_.array.handles().cc_manager;
    c.schedule_mode = static_cast<int32_t>(m.schedule_mode());
    c.schedule_base_epoch = m.base_epoch();
    c.next_schedule_epoch = m.next_schedule_time();
    c.policy = static_cast<int32_t>(m.policy());
    for (int32_t id : m.excluded_dgs()) c.excluded_dg_ids.insert(static_cast<uint32_t>(id));
    c.cur_task = m.task();
    return c;
  }

  bool dg_cc_error(int32_t dg_id) override {
    s_.array.mutex().assert_held();
    // The pointer is borrowed for this call only; no manager means no error to report.
    const CCManager* cc = s_.array.handles().cc_manager.get();
    return cc && cc->dg_cc_error(dg_id);
  }

 private:
  // Goes from the copied ids back to the live drive, with nullptr for an unknown group. The result
  // belongs to the array, so use it only while the mutex is held.
  const ZolvaVirtualDrive* find(const SnapshotDriveGroup& dg, const SnapshotVirtualDrive& vd) {
    s_.array.mutex().assert_held();
    auto it = s_.array.dg_view().find(dg.id);
    if (it == s_.array.dg_view().end()) return nullptr;
    return it->second->find_vd(static_cast<uint32_t>(vd.id));
  }

  ZolvaService& s_;
};

void ZolvaService::collect_managed_resources(zvapiv2::ManagedResourcesInfo* reply) {
  // Held over the whole fill, so the lists and the later lookups by id or guid see the same
  // tables.
  MutexLock lock(array.mutex());
  SnapshotQueries source(*this);
  fill_managed_resources(source, reply);
}

}  // namespace zolva
