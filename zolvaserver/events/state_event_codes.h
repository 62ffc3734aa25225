// The event codes the service records, in one place: the state-change codes of drive groups
// and physical drives (with the groups' catalogue keys), and the codes of the calls and device
// events that make, remove, plug or pull a resource.
#pragma once

#include <cstdint>

#include "zolvaapi.pb.h"

namespace zolva {

inline constexpr uint64_t kEventPdCreated = 10007;
inline constexpr uint64_t kEventPdDeleted = 10008;
inline constexpr uint64_t kEventPdHotPlugged = 10009;  // qv.raid.pd.hot_plugged
inline constexpr uint64_t kEventPdHotRemoved = 10010;  // qv.raid.pd.hot_removed
inline constexpr uint64_t kEventDgCreated = 20009;
inline constexpr uint64_t kEventDgDeleted = 20010;
inline constexpr uint64_t kEventVdCreated = 30002;
inline constexpr uint64_t kEventVdDeleted = 30003;

// The state-change event code of a new drive-group state (zvapi.DriveGroupState), -1 when
// the state has none; its catalogue key, empty when it has none; and the state-change code of a
// new physical-drive state (zvapi.PhysicalDriveState), -1 when the state has none (unknown, hot
// spare). Inline, so that the RAID core uses them without the event store's library.
inline int32_t dg_state_event_code(int32_t state) {
  switch (state) {
    case zvapi::DGS_OFFLINE:
      return 20001;
    case zvapi::DGS_OPTIMAL:
      return 20005;
    case zvapi::DGS_DEGRADED:
      return 20002;
    case zvapi::DGS_PARTIALLY_DEGRADED:
      return 20004;
    case zvapi::DGS_RECOVERY:
      return 20006;
    case zvapi::DGS_FAILED:
      return 20000;
    case zvapi::DGS_INIT:
      return 20007;
    case zvapi::DGS_RESYNC:
      return 20008;
    case zvapi::DGS_RESCUE:
      return 20003;
    default:
      return -1;
  }
}

inline const char* dg_state_event_key(int32_t state) {
  switch (state) {
    case zvapi::DGS_FAILED:
      return "qv.raid.dg.state_failed";
    case zvapi::DGS_OFFLINE:
      return "qv.raid.dg.state_offline";
    case zvapi::DGS_DEGRADED:
      return "qv.raid.dg.state_degraded";
    case zvapi::DGS_RESCUE:
      return "qv.raid.dg.state_rescue";
    case zvapi::DGS_PARTIALLY_DEGRADED:
      return "qv.raid.dg.state_partially_degraded";
    case zvapi::DGS_OPTIMAL:
      return "qv.raid.dg.state_optimal";
    case zvapi::DGS_RECOVERY:
      return "qv.raid.dg.state_recovery";
    case zvapi::DGS_INIT:
      return "qv.raid.dg.state_init";
    case zvapi::DGS_RESYNC:
      return "qv.raid.dg.state_resync";
    default:
      return "";
  }
}

inline int32_t pd_state_to_event_code(int32_t state) {
  switch (state) {
    case zvapi::PDS_ONLINE:
      return 10004;
    case zvapi::PDS_FAILED:
      return 10001;
    case zvapi::PDS_OFFLINE:
      return 10002;
    case zvapi::PDS_REBUILD:
      return 10005;
    case zvapi::PDS_MISSING:
      return 10003;
    case zvapi::PDS_UNCONFIGURED_GOOD:
      return 10006;
    case zvapi::PDS_UNCONFIGURED_BAD:
      return 10000;
    default:
      return -1;
  }
}

}  // namespace zolva
