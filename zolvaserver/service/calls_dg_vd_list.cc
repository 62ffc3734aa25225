// The drive-group and virtual-drive listing and description calls. Read only; groups come in
// ascending id order, and each group's virtual drives in ascending id order.

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <set>
#include <string>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

// Size of one group's record in the shared GPU page; its byte 5 says a check runs.
constexpr size_t kDgRecordSize = 288;
// Records lie back to back from the start of the page, indexed by group id: the byte is at 5 for
// DG0, 293 for DG1 and 581 for DG2 (2 * 288 + 5).
constexpr size_t kDgCcRunningByte = 5;

// The prefix names the call in the log only; the client receives just the text, such as "DG4 not
// found".
grpc::Status dg_not_found(const char* prefix, int32_t dg_id) {
  const std::string text = "DG" + std::to_string(dg_id) + " not found";
  spdlog::warn("{}{}", prefix, text);
  return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
}

}  // namespace

// The fields a group summary and a group description share.
template <typename Record>
static void fill_dg_common(Record* out, const ZolvaDriveGroup& dg, const IPCPage& page,
                           const CCManager* cc) {
  // Record can be either message because both have setters of the same names; a field added here
  // must exist in both.
  out->set_dg_id(dg.id);
  out->set_block_num(dg.block_num);
  out->set_free_block_num(dg.free_block_num);
  out->set_used_block_num(dg.used_block_num);
  out->set_mode(static_cast<zvapi::DriveGroupMode>(dg.mode));
  out->set_state(static_cast<zvapi::DriveGroupState>(dg.state));
  // An empty slot is sent as -1 rather than skipped, so the index in pd_ids stays equal to the
  // member's position in the group.
  for (const auto& member : dg.members) out->add_pd_ids(member ? member->pd_id : -1);
  out->set_vd_num(static_cast<int32_t>(dg.vds.size()));
  out->set_sync_cur_pos(dg.sync_pos);
  out->set_sync_end_pos(dg.sync_total_sects());
  // Without a valid page no job can be read: the rebuilding group is given as -1 and cc_running is
  // left unset.
  if (page.valid()) {
    // This is one value for the whole page, so every group's record carries the same id. It tells
    // which group is being worked on, and a reader has to compare it with dg_id.
    out->set_rebuilding_dg_id(page.load<int16_t>(ipc::kOpDg));
    out->set_cc_running(
        page.load<uint8_t>(static_cast<size_t>(dg.id) * kDgRecordSize + kDgCcRunningByte) != 0);
  } else {
    out->set_rebuilding_dg_id(-1);
  }
  // Without a check manager the group is reported as having no check error.
  out->set_cc_error(cc != nullptr && cc->dg_cc_error(dg.id));
  out->set_uuid(dg.uuid);
}

// A group that start-up left out, from its stored entry as it stands: offline, no job, no
// check; a member that names no stored drive is -1.
template <typename Record>
static void fill_left_out_dg(Record* out, const zvapi::DriveGroupConfig& stored,
                             const zvapi::ZolvaConfig& conf) {
  out->set_dg_id(stored.dg_id());
  out->set_block_num(stored.block_num());
  out->set_free_block_num(stored.free_block_num());
  out->set_used_block_num(stored.used_block_num());
  out->set_mode(stored.mode());
  // Set outright, since a group that is not being served has no live state to report.
  out->set_state(zvapi::DGS_OFFLINE);
  const int32_t positions = static_cast<int32_t>(stored.physical_drives_map_size());
  // Walks the positions by number because a protobuf map has no defined iteration order, and
  // pd_ids must follow member order. A position absent from the map yields -1.
  for (int32_t position = 0; position < positions; ++position) {
    int32_t pd_id = -1;
    if (auto m = stored.physical_drives_map().find(position);
        m != stored.physical_drives_map().end()) {
      // The group's entry names its members by GUID, while the reply needs drive ids, so the
      // stored drives are searched for the matching GUID.
      for (const auto& [id, pd] : conf.pd_map_v3()) {
        if (pd.guid() == m->second) pd_id = id;
      }
    }
    out->add_pd_ids(pd_id);
  }
  out->set_vd_num(static_cast<int32_t>(stored.virtual_drives_map_size()));
  // The stored position is shown even though no job runs; the end position of 0 below goes with
  // that.
  out->set_sync_cur_pos(stored.sync_pos());
  out->set_sync_end_pos(0);
  out->set_rebuilding_dg_id(-1);
  out->set_cc_running(false);
  out->set_cc_error(false);
  out->set_uuid(stored.uuid());
}

grpc::Status ZolvaService::DriveGroupList(grpc::ServerContext* ctx,
                                          const zvapi::DriveGroupListRequest* req,
                                          zvapi::DriveGroupListReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  std::set<int32_t> wanted;
  // With all set, the listed ids are not even checked. Otherwise one unknown id fails the whole
  // call before any record has been added to the reply.
  if (!req->all()) {
    for (int32_t id : req->dg_ids()) {
      if (array.dg_view().count(id) == 0 && array.left_out_groups().count(id) == 0) {
        return dg_not_found("ListDG: ", id);
      }
      wanted.insert(id);
    }
  }
  // Served and left-out groups together, in ascending id order.
  const auto& stored = array.store().conf().dg_map();
  // A set gives the merged ids in ascending order and holds an id once even if both maps contain
  // it.
  std::set<int32_t> ids;
  for (const auto& [id, dg] : array.dg_view()) {
    if (dg) ids.insert(id);
  }
  for (const auto& [id, reason] : array.left_out_groups()) {
    // A left-out group can be shown only from its stored entry, and this check is what allows
    // stored.at(id) further down to rely on the key being there.
    if (stored.count(id) != 0) ids.insert(id);
  }
  for (int32_t id : ids) {
    if (!req->all() && wanted.count(id) == 0) continue;
    // The live group is preferred; the stored entry is used only for an id that has no group
    // object.
    if (auto it = array.dg_view().find(id); it != array.dg_view().end() && it->second) {
      fill_dg_common(reply->add_drive_groups(), *it->second, ipc_page,
                     array.handles().cc_manager.get());
    } else {
      fill_left_out_dg(reply->add_drive_groups(), stored.at(id), array.store().conf());
    }
  }
  return grpc::Status::OK;
}

grpc::Status ZolvaService::DriveGroupListID(grpc::ServerContext* ctx,
                                            const zvapi::DriveGroupListIDRequest*,
                                            zvapi::DriveGroupListIDReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  // Merges both maps into one ascending list without repeats, so left-out groups are listed next
  // to the served ones.
  std::set<int32_t> ids;
  for (const auto& [id, dg] : array.dg_view()) ids.insert(id);
  for (const auto& [id, reason] : array.left_out_groups()) ids.insert(id);
  for (int32_t id : ids) reply->add_dg_ids(static_cast<uint32_t>(id));
  return grpc::Status::OK;
}

grpc::Status ZolvaService::DriveGroupDescribe(grpc::ServerContext* ctx,
                                              const zvapi::DriveGroupDescribeRequest* req,
                                              zvapi::DriveGroupDescribeReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  auto it = array.dg_view().find(req->dg_id());
  // A group that is not being served can still be described, but only if there is both a reason
  // for leaving it out and a stored entry to read from; lacking either, it is not found.
  if (it == array.dg_view().end() || !it->second) {
    auto out_it = array.left_out_groups().find(req->dg_id());
    auto entry = array.store().conf().dg_map().find(req->dg_id());
    if (out_it == array.left_out_groups().end() || entry == array.store().conf().dg_map().end()) {
      return dg_not_found("DriveGroupDescribe: ", req->dg_id());
    }
    // Described from its stored entry, with why start-up left it out.
    zvapi::DriveGroupInfo* out = reply->mutable_drive_group();
    fill_left_out_dg(out, entry->second, array.store().conf());
    (*out->mutable_attrs())["rebuild_speed"] =
        rebuild_speed_to_string(static_cast<int32_t>(entry->second.rebuild_speed()));
    (*out->mutable_attrs())["left_out"] = out_it->second;
    // Both modes are read from the flags of the stored entry, as there is no live group to ask.
    out->set_is_rescue_mode_enabled((entry->second.flags() & zvapi::DGF_RESCUE) != 0);
    out->set_is_readonly_mode_enabled((entry->second.flags() & zvapi::DGF_READONLY) != 0);
    return grpc::Status::OK;
  }
  // A served group gets no "left_out" attribute, so the presence of that key is what tells the two
  // kinds of description apart.
  const ZolvaDriveGroup& dg = *it->second;
  zvapi::DriveGroupInfo* out = reply->mutable_drive_group();
  fill_dg_common(out, dg, ipc_page, array.handles().cc_manager.get());
  out->set_dg_id(req->dg_id());
  (*out->mutable_attrs())["rebuild_speed"] =
      rebuild_speed_to_string(static_cast<int32_t>(dg.rebuild_speed));
  out->set_is_rescue_mode_enabled((dg.flags & zvapi::DGF_RESCUE) != 0);
  out->set_is_readonly_mode_enabled((dg.flags & zvapi::DGF_READONLY) != 0);
  return grpc::Status::OK;
}

grpc::Status ZolvaService::VirtualDriveList(grpc::ServerContext* ctx,
                                            const zvapi::VirtualDriveListRequest* req,
                                            zvapi::VirtualDriveListReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  const std::set<int32_t> dg_ids(req->dg_ids().begin(), req->dg_ids().end());
  const std::set<int32_t> vd_ids(req->vd_ids().begin(), req->vd_ids().end());
  // An empty list means no filter, and all overrides both lists. With dg_ids {1} and no vd_ids,
  // every virtual drive of DG1 is listed; with vd_ids {0} and no dg_ids, VD0 of each served group
  // is. Ids that match nothing are passed over without an error.
  const bool only_listed_groups = !req->all() && !dg_ids.empty();
  const bool every_vd = req->all() || vd_ids.empty();

  // Only served groups are walked. The virtual drives of a left-out group do not appear here,
  // although its group record still counts them in vd_num.
  for (const auto& [id, dg] : array.dg_view()) {
    if (!dg || (only_listed_groups && dg_ids.count(id) == 0)) continue;
    for (const auto& [vd_id, vd] : dg->vds) {
      // The map key is cast to the signed type of the request's ids so that the two can be
      // compared.
      if (!vd || (!every_vd && vd_ids.count(static_cast<int32_t>(vd_id)) == 0)) continue;
      zvapi::VirtualDriveAbstract* out = reply->add_virtual_drives();
      out->set_dg_id(static_cast<int32_t>(vd->dg_id));
      out->set_vd_id(static_cast<int32_t>(vd->vd_id));
      out->set_block_num(vd->block_num);
      out->set_dev_path(vd_display_path(*vd));
      out->set_state(static_cast<zvapi::DriveGroupState>(vd_state(*vd)));
      // exported is a number in the drive object; any nonzero value is reported as true.
      out->set_exported(vd->exported != 0);
      out->set_uuid(vd->uuid);
    }
  }
  return grpc::Status::OK;
}

grpc::Status ZolvaService::VirtualDriveListID(grpc::ServerContext* ctx,
                                              const zvapi::VirtualDriveListIDRequest* req,
                                              zvapi::VirtualDriveListIDReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  auto it = array.dg_view().find(static_cast<int32_t>(req->dg_id()));
  // An unknown group gives an empty list with status OK, not NOT_FOUND as in VirtualDriveDescribe.
  if (it != array.dg_view().end() && it->second) {
    for (const auto& [vd_id, vd] : it->second->vds) reply->add_vd_ids(vd_id);
  }
  return grpc::Status::OK;
}

grpc::Status ZolvaService::VirtualDriveDescribe(grpc::ServerContext* ctx,
                                                const zvapi::VirtualDriveDescribeRequest* req,
                                                zvapi::VirtualDriveDescribeReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  auto it = array.dg_view().find(req->dg_id());
  // Left-out groups are not consulted, so their virtual drives cannot be described even though
  // DriveGroupDescribe answers for the group itself.
  if (it == array.dg_view().end() || !it->second)
    return dg_not_found("VirtualDriveDescribe: ", req->dg_id());
  // find_vd takes an unsigned id, so a negative one is turned away first: -1 would otherwise be
  // looked up as 4294967295. It ends in the same answer as an unknown id, for example "DG1/VD-1
  // not found".
  const ZolvaVirtualDrive* vd =
      req->vd_id() < 0 ? nullptr : it->second->find_vd(static_cast<uint32_t>(req->vd_id()));
  if (vd == nullptr) {
    const std::string text =
        "DG" + std::to_string(req->dg_id()) + "/VD" + std::to_string(req->vd_id()) + " not found";
    spdlog::warn("VirtualDriveDescribe: {}", text);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
  }
  zvapi::VirtualDriveInfo* out = reply->mutable_virtual_drive();
  out->set_dg_id(req->dg_id());
  out->set_vd_id(req->vd_id());
  out->set_nqn(vd->nqn);
  out->set_model(vd->model);
  out->set_block_num(vd->block_num);
  out->set_dev_path(vd_display_path(*vd));
  // The state comes from vd_state, as in VirtualDriveList, so both calls report a drive's state by
  // the same rule.
  out->set_state(static_cast<zvapi::DriveGroupState>(vd_state(*vd)));
  out->set_uuid(vd->uuid);
  return grpc::Status::OK;
}

}  // namespace zolva
