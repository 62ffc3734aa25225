/*
 * Turns the state numbers, positions and group ids of drives and drive groups into the three texts
 * of StateText. The four record overloads only unpack their message and pass the fields to one of
 * two shared functions, so the full and the abstract record of a drive or group read alike. Those
 * functions name the state first and then let the drive group's state decide which of progress and
 * status are filled.
 */
#include "zolvactl/output/state_text.h"

#include <fmt/format.h>

#include "zolvactl/output/enum_names.h"

namespace zolvactl::zvoutput {
namespace {

// The value's name, or its number for a value the schema does not name.
template <class Name>
std::string enum_text(int value, Name name_of) {
  // An empty name marks an unknown value; its number has no underscore, so TransformState returns
  // it whole, as 42 gives "42".
  std::string name = name_of(value);
  return TransformState(name.empty() ? std::to_string(value) : name);
}

std::string pd_state_name(int value) {
  return enum_text(value, PhysicalDriveStateName);
}

std::string dg_state_name(int value) {
  return enum_text(value, DriveGroupStateName);
}

}  // namespace

std::string TransformState(const std::string& enum_name) {
  size_t at = enum_name.find('_');
  return at == std::string::npos ? enum_name : enum_name.substr(at + 1);
}

std::string ProgressText(uint64_t pos, uint64_t end) {
  // The operands become double before dividing, since integer division would turn 45 of 100 into
  // 0.
  double percent = end == 0 ? 0.0 : double(pos) / double(end) * 100;
  return fmt::format("{:2.2f}%", percent);
}

StateText getPhysicalDriveState(int pd_state, int dg_state, uint64_t rebuild_pos,
                                uint64_t rebuild_end, int32_t dg_id, int32_t rebuilding_dg_id) {
  StateText text{pd_state_name(pd_state), "", ""};
  // Positions and group ids count only during a rebuild; otherwise progress and status stay empty.
  if (pd_state != zvapi::PDS_REBUILD) return text;
  text.progress = ProgressText(rebuild_pos, rebuild_end);
  switch (dg_state) {
    case zvapi::DGS_RECOVERY:
      // The drive waits as pending while a different group is the one being rebuilt.
      text.status = dg_id == rebuilding_dg_id ? "in-progress" : "pending";
      break;
    case zvapi::DGS_FAILED:
    case zvapi::DGS_RESCUE:
      text.status = "failed";
      break;
    case zvapi::DGS_RESYNC:
      text.status = "pending";
      break;
    default:
      text.status = "in-progress";
  }
  return text;
}

StateText getDriveGroupState(int dg_state, uint64_t sync_pos, uint64_t sync_end, int32_t dg_id,
                             int32_t rebuilding_dg_id, bool cc_running, bool cc_error) {
  std::string state = dg_state_name(dg_state);
  // The suffix is built from two independent flags: "(cc)", "(!)" or "(cc!)".
  if (cc_running || cc_error) {
    state += "(";
    if (cc_running) state += "cc";
    if (cc_error) state += "!";
    state += ")";
  }
  std::string status = dg_id == rebuilding_dg_id ? "in-progress" : "pending";
  switch (dg_state) {
    case zvapi::DGS_RECOVERY:
      // Recovery reports a status but leaves progress empty, even when sync positions are given.
      return {state, "", status};
    case zvapi::DGS_INIT:
    case zvapi::DGS_RESYNC:
      return {state, ProgressText(sync_pos, sync_end), status};
    default:
      return {state, "", ""};
  }
}

StateText GetPDIState(const zvapi::PhysicalDriveInfo& pd) {
  return getPhysicalDriveState(pd.state(), pd.dg_state(), pd.rebuild_cur_pos(),
                               pd.rebuild_end_pos(), pd.dg_id(), pd.rebuilding_dg_id());
}

StateText GetPDAState(const zvapi::PhysicalDriveAbstract& pd) {
  return getPhysicalDriveState(pd.state(), pd.dg_state(), pd.rebuild_cur_pos(),
                               pd.rebuild_end_pos(), pd.dg_id(), pd.rebuilding_dg_id());
}

StateText GetDGIState(const zvapi::DriveGroupInfo& dg) {
  return getDriveGroupState(dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(),
                            dg.rebuilding_dg_id(), dg.cc_running(), dg.cc_error());
}

StateText GetDGAState(const zvapi::DriveGroupAbstract& dg) {
  return getDriveGroupState(dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(),
                            dg.rebuilding_dg_id(), dg.cc_running(), dg.cc_error());
}

}  // namespace zolvactl::zvoutput
