#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zolvaserver/base/enum_text.h"            // dg_state_text, dg_state_is_up
#include "zolvaserver/events/state_event_codes.h"  // dg_state_event_code, dg_state_event_key

namespace zolva {

// One member as the evaluation sees it.
struct DgMemberState {
  uint32_t state = 0;  // zvapi.PhysicalDriveState
  bool stale = false;  // its flags hold PDF_DEGRADED: its data is out of date
};

// What the evaluation of a drive group reads.
struct DgStateInput {
  int32_t dg_id = 0;
  int32_t mode = 0;           // zvapi.DriveGroupMode
  uint32_t flags = 0;         // zvapi.DriveGroupFlag bits
  uint32_t parity_count = 0;  // 1 RAID5, 2 RAID6, else 0
  int32_t old_state = 0;      // the state stored by the previous evaluation (0 before the first)
  std::vector<DgMemberState> members;  // in member order
};

// A state-change event to record: the catalogue code and key of the new state and its values
// (dg_id in decimal, st_old the text of the old state).
struct DgStateEvent {
  int32_t code = -1;
  std::string key;
  std::map<std::string, std::string> values;
};

struct DgStateOutcome {
  int32_t state = 0;         // the new state; store it in the group
  uint32_t flags = 0;        // the group's flags after the evaluation; store them
  bool partial = false;      // working flag P
  bool sync_source = false;  // working flag Y
  bool up = false;           // dg_state_is_up(state): publish the layout, else member count 0
  // Members (indices) to mark stale after the evaluation, because the group is up and they are
  // neither online nor rebuilding (mark_degraded_if_inactive). Empty when not up.
  std::vector<size_t> mark_stale;
  // Present when the state differs from old_state.
  std::optional<DgStateEvent> event;
};

// The drive-group state machine (update_dg_state plus the member marking of refresh_state),
// without side effects beyond two error logs ("Unexpected DG{} state: {}", "Unknown DG{}
// mode: {}"). The caller clears sync_pos_pinned, stores state and flags, records the event,
// marks the listed members and publishes the layout.
//
// Choices where the rules leave the outcome open:
// - a mode outside RAID0..RAID6 evaluates to offline with no flag change;
// - DGF_RESYNC on a RAID0, RAID1 or RAID10 group with no copy to resynchronise from and a state
//   other than degraded (a RAID0, a one-member RAID1, a RAID10 without pairs) keeps the state
//   and clears DGF_RESYNC: there is nothing to resynchronise.
DgStateOutcome evaluate_dg_state(const DgStateInput& input);

// The rebuilding members (indices) of a group that no valid copy can be rebuilt from: no other
// member holds the data online (RAID1 any other member, RAID10 the member's mirror partner,
// RAID5/RAID6 at least n - parity members online; RAID0 keeps no copy). Such a rebuild cannot
// start and is not offered to the GPU. Only a group in rescue mode has them: every other up
// state implies a source for each rebuilding member.
std::vector<size_t> rebuilds_without_source(const DgStateInput& input);

}  // namespace zolva
