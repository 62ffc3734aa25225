// The physical-drive listing and description calls. Read only; the drives come from
// array.pd_view(), so every list is in ascending order of the drives' guid text.

#include <grpcpp/grpcpp.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/platform/byte_order.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

constexpr uint64_t kAllOnes = ~0ull;

// The group-derived fields of a drive record, all ones (state unknown) without a group.
struct GroupView {
  uint32_t state = zvapi::DGS_UNKNOWN;
  uint64_t sync_cur = kAllOnes;
  uint64_t sync_end = kAllOnes;
  uint64_t rebuild_end = kAllOnes;
  bool left_out = false;  // a group start-up left out: its members serve nothing
};

GroupView group_view(const RaidArray::DgView& dg_map,
                     const std::map<int32_t, std::string>& left_out_dgs, int32_t dg_id) {
  GroupView view;
  if (left_out_dgs.count(dg_id) != 0 && dg_map.count(dg_id) == 0) {
    view.state = zvapi::DGS_OFFLINE;
    view.left_out = true;
    return view;
  }
  auto it = dg_map.find(dg_id);
  if (it == dg_map.end() || !it->second) return view;
  const ZolvaDriveGroup& dg = *it->second;
  view.state = static_cast<uint32_t>(dg.state);
  view.sync_cur = dg.sync_pos;
  view.sync_end = dg.sync_total_sects();
  view.rebuild_end = dg.required_pd_sects();
  return view;
}

// The SMART reply from the drive's published record; zeros when it has none.
void fill_smart_log(const SmartRecord& smart, zvapi::NVMeSMARTLog* out) {
  if (!smart.valid) return;
  const uint8_t* log = smart.log.data();
  out->set_critical_warning(log[0]);
  out->set_temperature(smart.temperature);
  out->set_available_spare(log[3]);
  out->set_spare_thresh(log[4]);
  out->set_percent_used(log[5]);
  out->set_endurance_group_critical_warning_summary(log[6]);
  // The 128-bit counters at bytes 32..191, each as its low and high 64-bit halves.
  auto low = [&](int i) { return le64(log + 32 + 16 * i); };
  auto high = [&](int i) { return le64(log + 40 + 16 * i); };
  out->set_data_units_read_low(low(0));
  out->set_data_units_read_high(high(0));
  out->set_data_units_written_low(low(1));
  out->set_data_units_written_high(high(1));
  out->set_host_reads_low(low(2));
  out->set_host_reads_high(high(2));
  out->set_host_writes_low(low(3));
  out->set_host_writes_high(high(3));
  out->set_controller_busy_time_low(low(4));
  out->set_controller_busy_time_high(high(4));
  out->set_power_cycles_low(low(5));
  out->set_power_cycles_high(high(5));
  out->set_power_on_hours_low(low(6));
  out->set_power_on_hours_high(high(6));
  out->set_unsafe_shutdown_low(low(7));
  out->set_unsafe_shutdown_high(high(7));
  out->set_media_errors_low(low(8));
  out->set_media_errors_high(high(8));
  out->set_number_of_error_log_entries_low(low(9));
  out->set_number_of_error_log_entries_high(high(9));
  out->set_warning_composite_temperature_time(le32(log + 192));
  out->set_critical_composite_temperature_time(le32(log + 196));
  out->set_thermal_temperature_1_transition_count(le32(log + 216));
  out->set_thermal_temperature_2_transition_count(le32(log + 220));
  out->set_thermal_temperature_1_total_time(le32(log + 224));
  out->set_thermal_temperature_2_total_time(le32(log + 228));
}

// Fills the fields a drive summary and a drive description share.
template <typename Record>
void fill_common(Record* out, const ZolvaPhysicalDrive& pd, const GroupView& group, int32_t op_dg) {
  out->set_slot_id(pd.slot_id);
  out->set_pd_id(pd.pd_id);
  out->set_dg_id(pd.dg_id);
  out->set_guid(pd.guid);
  out->set_model(pd.model);
  out->set_sector_num(pd.nr_sects);
  // A member of a left-out group is shown offline (what it serves), its own state unchanged.
  const bool idle_member = group.left_out && pd.state != zvapi::PDS_MISSING;
  out->set_state(idle_member ? zvapi::PDS_OFFLINE
                             : static_cast<zvapi::PhysicalDriveState>(pd.state));
  out->set_rebuild_cur_pos(pd.rebuild_pos);
  out->set_rebuilding_dg_id(op_dg);
  out->set_dg_state(static_cast<zvapi::DriveGroupState>(group.state));
  out->set_sync_cur_pos(group.sync_cur);
  out->set_sync_end_pos(group.sync_end);
  out->set_devpath(pd.devpath);
  out->set_rebuild_end_pos(group.rebuild_end);
  out->set_uuid(pd.uuid);
}

// The NUMA node of a listed drive is asked of its device after the array's lock is released
// (an open, a query and a close per drive): the record and the path taken under the lock.
template <typename Record>
struct NumaQuery {
  Record* out;
  std::string path;
};

template <typename Record>
void fill_numa_nodes(const std::vector<NumaQuery<Record>>& queries) {
  for (const auto& q : queries) q.out->set_numa_node(numa_node_of(q.path));
}

// "global" for -1, then the group ids in ascending order, joined by ", ".
std::string hotspare_text(const std::set<int32_t>& dgs) {
  std::string text;
  for (int32_t id : dgs) {
    if (!text.empty()) text += ", ";
    text += id == -1 ? std::string("global") : std::to_string(id);
  }
  return text;
}

}  // namespace

grpc::Status ZolvaService::PhysicalDriveList(grpc::ServerContext* ctx,
                                             const zvapi::PhysicalDriveListRequest* req,
                                             zvapi::PhysicalDriveListReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  std::vector<NumaQuery<zvapi::PhysicalDriveAbstract>> numa;
  {
    if (!req->all() && !req->free() && array.dg_view().count(req->dg_id()) == 0 &&
        array.left_out_groups().count(req->dg_id()) == 0) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "DG" + std::to_string(req->dg_id()) + " not found");
    }
    const int32_t op_dg = ipc_page.valid() ? ipc_page.load<int16_t>(ipc::kOpDg) : -1;
    for (const auto& [guid, pd] : array.pd_view()) {
      if (!pd) continue;
      const bool listed = req->all() || (req->free() && pd->dg_id < 0) || pd->dg_id == req->dg_id();
      if (!listed) continue;
      zvapi::PhysicalDriveAbstract* out = reply->add_physical_drives();
      fill_common(out, *pd, group_view(array.dg_view(), array.left_out_groups(), pd->dg_id), op_dg);
      out->set_is_locating((pd->flags & zvapi::PDF_LOCATING) != 0);
      numa.push_back({out, pd->numa_query_path()});
    }
  }
  frame.release();  // the devices are asked without the lock
  fill_numa_nodes(numa);
  return grpc::Status::OK;
}

grpc::Status ZolvaService::PhysicalDriveListID(grpc::ServerContext* ctx,
                                               const zvapi::PhysicalDriveListIDRequest*,
                                               zvapi::PhysicalDriveListIDReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  for (const auto& [guid, pd] : array.pd_view()) {
    if (pd) reply->add_pd_ids(static_cast<uint32_t>(pd->pd_id));
  }
  return grpc::Status::OK;
}

grpc::Status ZolvaService::PhysicalDriveDescribe(grpc::ServerContext* ctx,
                                                 const zvapi::PhysicalDriveDescribeRequest* req,
                                                 zvapi::PhysicalDriveDescribeReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  zvapi::PhysicalDriveInfo* out = reply->mutable_physical_drive();
  std::vector<NumaQuery<zvapi::PhysicalDriveInfo>> numa;
  {
    const grpc::Status not_found(grpc::StatusCode::NOT_FOUND,
                                 "PD" + std::to_string(req->pd_id()) + " not found");
    std::string guid;
    if (array.store().get_pd_guid(req->pd_id(), guid) != 0) return not_found;
    auto it = array.pd_view().find(guid);
    if (it == array.pd_view().end() || !it->second) return not_found;
    const ZolvaPhysicalDrive& pd = *it->second;
    const int32_t op_dg = ipc_page.valid() ? ipc_page.load<int16_t>(ipc::kOpDg) : -1;
    fill_common(out, pd, group_view(array.dg_view(), array.left_out_groups(), pd.dg_id), op_dg);
    std::set<int32_t> spare_of;
    const std::string spares =
        array.spares().dgs_of_pd(pd.guid, spare_of) == 0 ? hotspare_text(spare_of) : "";
    (*out->mutable_attrs())["hotspare"] = spares;
    (*out->mutable_attrs())["locating"] = (pd.flags & zvapi::PDF_LOCATING) != 0 ? "true" : "false";
    // A rebuild that its group holds back says why.
    if (auto g = array.dg_view().find(pd.dg_id); g != array.dg_view().end() && g->second) {
      if (std::string why = g->second->rebuild_hold_reason(pd.pd_id); !why.empty())
        (*out->mutable_attrs())["rebuild"] = why;
    }
    fill_smart_log(pd.smart, out->mutable_smart_log());
    numa.push_back({out, pd.numa_query_path()});
  }
  frame.release();  // the devices are asked without the lock
  fill_numa_nodes(numa);
  return grpc::Status::OK;
}

}  // namespace zolva
