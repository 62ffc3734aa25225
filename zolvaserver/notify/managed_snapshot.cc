/*
 * Copies the state behind a SnapshotSource into a protobuf reply, one pass each for drives, drive
 * groups, virtual drives and the consistency check. A pass returns at once when the source is not
 * ready. The drive and consistency-check passes resolve group ids against a copy of the group
 * table, so a reference to a group that is gone becomes uuid 0 or is left out. The passes share
 * only the source and the reply they add to, so they agree with each other only if the source
 * stays unchanged between them.
 */
#include "zolvaserver/notify/managed_snapshot.h"

#include <limits>
#include <map>

#include "zolvaserver/base/enum_text.h"

namespace zolva {

namespace {

// Bit 6 of SnapshotDrive::flags, the one flag bit that reaches the reply.
constexpr uint32_t kPdfLocating = 64;

// Linear scan. The result points into `dgs`, so the caller's vector must outlive it and stay
// unmodified. Null means that no group has the id, which is also how an id of -1 (no group) comes
// out.
const SnapshotDriveGroup* find_dg(const std::vector<SnapshotDriveGroup>& dgs, int32_t id) {
  for (const SnapshotDriveGroup& dg : dgs)
    if (dg.id == id) return &dg;
  return nullptr;
}

// Gate in front of SnapshotSource::numa_node: a drive that fails it is reported as node -1 without
// a query.
bool numa_capable(const SnapshotDrive& pd) {
  if (pd.type != zvapi::PDT_NVME_PCI) return false;
  return pd.state == zvapi::PDS_ONLINE || pd.state == zvapi::PDS_HOTSPARE ||
         pd.state == zvapi::PDS_REBUILD || pd.state == zvapi::PDS_UNCONFIGURED_GOOD;
}

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t sequence_length(const std::string& s, size_t i) {
  // char may be signed: without the cast 0xC3 would be negative and pass the ASCII test.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // 0x80 to 0xBF cannot start a sequence, and 0xC0 and 0xC1 could only encode ASCII in two bytes,
  // so these lead bytes end in the final branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // A second byte below 0xA0 would encode a value under U+0800, which must use a shorter form.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // The same limits at both ends of the four-byte range: a lower second byte after 0xF0 stays
    // under U+10000, a higher one after 0xF4 exceeds U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to s[i + n - 1]. A sequence cut off by the end of the
  // text is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char t = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has bounds that depend on the lead byte; later ones just need the form
    // 10xxxxxx.
    if (k == 1 ? (t < lo || t > hi) : (t & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string valid_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a valid character right behind a bad one survives: 61 FF 62
      // becomes 61 EF BF BD 62.
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

void fill_managed_pds(SnapshotSource& source, zvapiv2::ManagedResourcesInfo* reply) {
  if (!source.ready()) return;
  // One copy serves the whole loop, because the pointers from find_dg refer into it.
  const std::vector<SnapshotDriveGroup> dgs = source.drive_groups();
  const int32_t rebuilding = source.rebuilding_dg_id();
  const SnapshotDriveGroup* rebuilding_dg = find_dg(dgs, rebuilding);
  const uint64_t rebuilding_uuid = rebuilding_dg != nullptr ? rebuilding_dg->uuid : 0;

  for (const SnapshotDrive& pd : source.drives()) {
    const SnapshotDriveGroup* dg = find_dg(dgs, pd.dg_id);
    zvapiv2::PhysicalDrive* out = reply->add_pds();
    out->set_uuid(pd.uuid);
    out->set_pd_id(pd.id);
    // A drive naming a group that is not in the table keeps its raw dg_id but gets uuid 0 and,
    // below, group state 0.
    out->set_dg_uuid(dg != nullptr ? dg->uuid : 0);
    out->set_dg_id(pd.dg_id);
    out->set_guid(valid_utf8(pd.guid));
    out->set_slot_id(pd.slot_id);
    out->set_state(static_cast<zvapi::PhysicalDriveState>(pd.state));
    out->set_type(static_cast<zvapi::PhysicalDriveType>(pd.type));
    out->set_model(valid_utf8(pd.model));
    out->set_sector_num(pd.sectors);
    out->set_numa_node(numa_capable(pd) ? source.numa_node(pd) : -1);
    out->set_wearout(pd.smart_percentage_used);
    out->set_critical_warning(pd.smart_critical_warning);
    out->set_rebuild_cur_pos(pd.rebuild_pos);
    // The largest uint64 stands for "no rebuild end": it is sent unless the drive is rebuilding
    // and its group is known.
    out->set_rebuild_end_pos(pd.state == zvapi::PDS_REBUILD && dg != nullptr
                                 ? dg->sync_end
                                 : std::numeric_limits<uint64_t>::max());
    out->set_rebuilding_dg_id(rebuilding);
    out->set_rebuilding_dg_uuid(rebuilding_uuid);
    out->set_dg_state(static_cast<zvapi::DriveGroupState>(dg != nullptr ? dg->state : 0));
    out->set_dev_path(valid_utf8(pd.dev_path));
    out->set_is_locating((pd.flags & kPdfLocating) != 0);

    std::set<int32_t> spare_of;
    // `continue` ends the work on a drive that is no spare, so fields meant for every drive must
    // be set above this line.
    if (source.hotspare_dgs(pd.guid, spare_of) != 0 || spare_of.empty()) continue;
    // The set is sorted, so -1 is first whenever present: {-1, 0} is a global spare and the 0 is
    // ignored.
    if (*spare_of.begin() == -1) {
      out->set_is_global_hotspare(true);  // a global spare lists no drive groups
      continue;
    }
    // Ids without a group are dropped: with groups 0 and 2, the set {0, 2, 9} yields two uuids.
    for (int32_t id : spare_of)
      if (const SnapshotDriveGroup* spare_dg = find_dg(dgs, id)) out->add_hotspares(spare_dg->uuid);
  }
}

void fill_managed_dgs(SnapshotSource& source, zvapiv2::ManagedResourcesInfo* reply) {
  if (!source.ready()) return;
  for (const SnapshotDriveGroup& dg : source.drive_groups()) {
    zvapiv2::DriveGroup* out = reply->add_dgs();
    out->set_uuid(dg.uuid);
    out->set_dg_id(dg.id);
    out->set_mode(static_cast<zvapi::DriveGroupMode>(dg.mode));
    out->set_state(static_cast<zvapi::DriveGroupState>(dg.state));
    out->set_block_num(dg.blocks);
    out->set_free_block_num(dg.free_blocks);
    out->set_used_block_num(dg.used_blocks);
    for (uint64_t uuid : dg.member_uuids) out->add_pd_uuids(uuid);
    out->set_vd_num(dg.vd_num);
    auto& attrs = *out->mutable_attrs();
    // The only attribute taken from the group; the other seven are fixed texts.
    attrs["rebuild_speed"] = rebuild_speed_to_string(dg.rebuild_speed);
    for (const char* key :
         {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"})
      attrs[key] = "normal";
    attrs["auto_failover"] = "DISABLE";
    attrs["spdk_bdev"] = "DISABLE";
    out->set_sync_cur_pos(dg.sync_pos);
    out->set_sync_end_pos(dg.sync_end);
    out->set_cc_running(source.cc_running(dg.id));
    out->set_cc_error(source.dg_cc_error(dg.id));
    out->set_cur_vwc(true);
    out->set_saved_vwc(true);
  }
}

void fill_managed_vds(SnapshotSource& source, zvapiv2::ManagedResourcesInfo* reply) {
  if (!source.ready()) return;
  for (const SnapshotDriveGroup& dg : source.drive_groups()) {
    for (const SnapshotVirtualDrive& vd : dg.vds) {
      zvapiv2::VirtualDrive* out = reply->add_vds();
      out->set_uuid(vd.uuid);
      out->set_vd_id(vd.id);
      // The uuid comes from the enclosing group, while dg_id is the virtual drive's own field.
      out->set_dg_uuid(dg.uuid);
      out->set_dg_id(vd.dg_id);
      out->set_block_num(vd.blocks);
      out->set_dev_path(valid_utf8(source.vd_dev_path(dg, vd)));
      out->set_vd_state(static_cast<zvapi::DriveGroupState>(source.vd_state(dg, vd)));
      // sync_status stays unset: never -0.0, so nothing reaches the wire.
    }
  }
}

void fill_managed_cc(SnapshotSource& source, zvapiv2::ManagedResourcesInfo* reply) {
  if (!source.ready()) return;
  const std::vector<SnapshotDriveGroup> dgs = source.drive_groups();
  const SnapshotCC cc = source.cc();
  // mutable_cc_info makes the submessage present even if every value in it is a default, so a
  // ready service is told apart from one that is not.
  zvapiv2::ConsistencyCheck* info = reply->mutable_cc_info();
  zvapiv2::ConsistencyCheckSetting* setting = info->mutable_setting();
  setting->set_schedule_mode(static_cast<zvapi::CCScheduleMode>(cc.schedule_mode));
  setting->set_schedule_base_epoch(cc.schedule_base_epoch);
  setting->set_cc_policy(static_cast<zvapi::CCPolicy>(cc.policy));
  setting->set_next_schedule_epoch(cc.next_schedule_epoch);
  for (uint32_t id : cc.excluded_dg_ids) {
    // The two lists are not parallel: excluded ids {1, 3} with only group 1 existing give two ids
    // but one uuid.
    setting->add_excluded_dg_ids(id);
    if (const SnapshotDriveGroup* dg = find_dg(dgs, static_cast<int32_t>(id)))
      setting->add_excluded_dg_uuids(dg->uuid);
  }
  // operator[] creates entry 0, so the reply holds a task even when none has run.
  zvapiv2::ConsistencyCheckTaskInfo& task = (*info->mutable_cur_tasks())[0];
  task.set_running(cc.cur_task.running());
  task.set_started_epoch(static_cast<int64_t>(cc.cur_task.started_epoch()));
  task.set_end_epoch(static_cast<int64_t>(cc.cur_task.end_epoch()));
  task.set_policy(cc.cur_task.policy());
  task.set_cur_idx(static_cast<int32_t>(cc.cur_task.cur_idx()));
  for (const zvapi::CCSubTask& sub : cc.cur_task.sub_tasks()) {
    const SnapshotDriveGroup* dg = find_dg(dgs, static_cast<int32_t>(sub.dg_id()));
    if (dg == nullptr) continue;  // its drive group no longer exists
    // A group made again under the id is not the one checked (a sub-task stored by an older
    // version names no uuid: the group of its id is taken).
    if (sub.dg_uuid() != 0 && sub.dg_uuid() != dg->uuid) continue;
    zvapiv2::ConsistencyCheckSubTask* out = task.add_sub_tasks();
    out->set_dg_id(sub.dg_id());
    // Takes the live group's uuid, since the stored one may be 0.
    out->set_dg_uuid(dg->uuid);
    out->set_cur_pos(sub.cur_pos());
    out->set_end_pos(sub.end_pos());
    out->set_started_epoch(static_cast<int64_t>(sub.started_epoch()));
    out->set_end_epoch(static_cast<int64_t>(sub.end_epoch()));
    out->set_aborted(sub.aborted());
    out->set_nr_cc_errors(sub.nr_cc_errors());
  }
}

void fill_managed_resources(SnapshotSource& source, zvapiv2::ManagedResourcesInfo* reply) {
  fill_managed_pds(source, reply);
  fill_managed_dgs(source, reply);
  fill_managed_vds(source, reply);
  fill_managed_cc(source, reply);
}

}  // namespace zolva
