#pragma once

// The gate of every management call, declared once: what the call frame (ZolvaService::CallFrame
// and ZolvaService::admit_call, zolva_service.cc) runs before a call's body, always in this
// order:
//   1. the caller check (base/api_caller_check.h: status 7 unless the caller runs as an
//      administrator); a call without it queues its caller's lookup instead (the open calls);
//   2. array.mutex() taken, kept until the call returns unless its body releases it first (a
//      list call's device queries, a drive's build);
//   3. readiness (ZolvaService::check_ready: status 14, the reboot texts first);
//   4. the GPU check of a call that changes the layout (ZolvaService::check_gpu_usable).
// A check a call makes later in its body, after checks of its own arguments, is the body's
// (CCStartManualTask's GPU check, PhysicalDriveEdit's readiness after its trace line).

#include <cstdint>
#include <string_view>

namespace zolva {

enum CallGateFlag : uint8_t {
  kCallerCheck = 1U << 0,
  kTakesLock = 1U << 1,
  kNeedsReady = 1U << 2,
  kNeedsGpu = 1U << 3,
};
using CallGate = uint8_t;

// The gates in use.
inline constexpr CallGate kOpenGate = 0;  // every local caller may use it
inline constexpr CallGate kCheckedGate = kCallerCheck;
inline constexpr CallGate kLockedGate = kCallerCheck | kTakesLock;
inline constexpr CallGate kGuardedGate = kLockedGate | kNeedsReady;
inline constexpr CallGate kChangeGate = kGuardedGate | kNeedsGpu;

struct CallGateRow {
  std::string_view method;  // the schema's method name (the handler's __func__)
  CallGate gate;
};

// One row per method of zvapi.ZolvaAPI, in the schema's order.
inline constexpr CallGateRow kCallGates[] = {
    {"Version", kOpenGate},
    {"Ping", kOpenGate},
    {"ServiceStatus", kOpenGate},
    {"NVMeDriveList", kLockedGate},
    {"NVMeDriveListPath", kLockedGate},
    {"SCSIDriveList", kLockedGate},
    {"PhysicalDriveCreate", kGuardedGate},
    {"PhysicalDriveList", kGuardedGate},
    {"PhysicalDriveListID", kGuardedGate},
    {"PhysicalDriveDescribe", kGuardedGate},
    {"PhysicalDriveDelete", kGuardedGate},
    {"PhysicalDriveReplace", kChangeGate},
    {"PhysicalDriveEdit", kLockedGate},  // readiness after the request's trace line
    {"DriveGroupCreate", kChangeGate},
    {"DriveGroupEdit", kGuardedGate},  // the GPU check only for the attributes that need it
    {"DriveGroupList", kGuardedGate},
    {"DriveGroupListID", kGuardedGate},
    {"DriveGroupDescribe", kGuardedGate},
    {"DriveGroupDelete", kChangeGate},
    {"VirtualDriveCreate", kGuardedGate},
    {"VirtualDriveEdit", kGuardedGate},
    {"VirtualDriveList", kGuardedGate},
    {"VirtualDriveListID", kGuardedGate},
    {"VirtualDriveDescribe", kGuardedGate},
    {"VirtualDriveDelete", kGuardedGate},
    {"NVMeoFTargetCreate", kCheckedGate},
    {"NVMeoFTargetDelete", kCheckedGate},
    {"RemoteTargetConnect", kCheckedGate},
    {"RemoteTargetDisconnect", kCheckedGate},
    {"RemoteTargetList", kCheckedGate},
    {"NVMeoFTargetExport", kCheckedGate},
    {"NVMeoFTargetUnexport", kCheckedGate},
    {"NVMeoFTargetList", kCheckedGate},
    {"NVMeoFTargetDescribe", kCheckedGate},
    {"ConfigEdit", kGuardedGate},
    {"ConfigDescribe", kGuardedGate},
    {"ConfigDelete", kGuardedGate},
    {"EventList", kGuardedGate},
    {"EventDelete", kGuardedGate},
    {"EventJson", kLockedGate},  // readiness only when there is no event store
    {"CCSetScheduleMode", kGuardedGate},
    {"CCSetPolicy", kGuardedGate},
    {"CCSetExcludedDGs", kGuardedGate},
    {"CCDescribe", kGuardedGate},
    {"CCStartManualTask", kGuardedGate},  // the GPU check after the policy's
    {"CCStopCurrentTask", kChangeGate},
};

// The row of `method`, or null when it has none.
constexpr const CallGateRow* find_call_gate(std::string_view method) {
  for (const CallGateRow& row : kCallGates) {
    if (row.method == method) return &row;
  }
  return nullptr;
}

// A gate's checks come in their order: readiness only under the lock, the GPU check only
// after readiness; every row names a method once.
constexpr bool call_gates_well_formed() {
  for (const CallGateRow& row : kCallGates) {
    if ((row.gate & kNeedsReady) != 0 && (row.gate & kTakesLock) == 0) return false;
    if ((row.gate & kNeedsGpu) != 0 && (row.gate & kNeedsReady) == 0) return false;
    if ((row.gate & kTakesLock) != 0 && (row.gate & kCallerCheck) == 0) return false;
    if (find_call_gate(row.method) != &row) return false;
  }
  return true;
}
static_assert(call_gates_well_formed());

}  // namespace zolva
