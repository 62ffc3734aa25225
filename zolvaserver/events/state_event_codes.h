#pragma once

#include <cstdint>

namespace zolva {

// The state-change event code of a new drive-group state (zvapi.DriveGroupState), -1 when
// the state has none.
int32_t dg_state_to_event_code(int32_t state);
// The state-change event code of a new physical-drive state (zvapi.PhysicalDriveState),
// -1 when the state has none (unknown, hot spare).
int32_t pd_state_to_event_code(int32_t state);

}  // namespace zolva
