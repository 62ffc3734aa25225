// State texts of drives and drive groups: the enum value's name after its
// first underscore, with the progress and status of rebuilds, initialisation,
// resynchronisation and consistency checks.
#pragma once

#include <cstdint>
#include <string>

#include "zolvaapi.pb.h"

namespace zolvactl::zvoutput {

// DGS_PARTIALLY_DEGRADED -> PARTIALLY_DEGRADED; a text without "_" stays whole.
std::string TransformState(const std::string& enum_name);

struct StateText {
  std::string state;
  std::string progress;  // "45.00%" or empty
  std::string status;    // "in-progress", "pending", "failed" or empty
};

StateText getPhysicalDriveState(int pd_state, int dg_state, uint64_t rebuild_pos,
                                uint64_t rebuild_end, int32_t dg_id, int32_t rebuilding_dg_id);
StateText getDriveGroupState(int dg_state, uint64_t sync_pos, uint64_t sync_end, int32_t dg_id,
                             int32_t rebuilding_dg_id, bool cc_running, bool cc_error);

StateText GetPDIState(const zvapi::PhysicalDriveInfo& pd);
StateText GetPDAState(const zvapi::PhysicalDriveAbstract& pd);
StateText GetDGIState(const zvapi::DriveGroupInfo& dg);
StateText GetDGAState(const zvapi::DriveGroupAbstract& dg);

// "%2.2f%%" of pos / end × 100; "0.00%" when the end is 0.
std::string ProgressText(uint64_t pos, uint64_t end);

}  // namespace zolvactl::zvoutput
