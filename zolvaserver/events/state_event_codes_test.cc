/*
 * Checks the state-to-code mappings against tables indexed by the numeric state, so renumbering
 * the states can fail these tests even when the switches are unchanged.
 */
#include "zolvaserver/events/state_event_codes.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolva {
namespace {

TEST(StateEventCodes, DriveGroupStates) {
  // DriveGroupState 0..10.
  const std::vector<int32_t> codes = {-1,    20001, 20005, 20002, 20004, 20006,
                                      20000, 20007, 20008, 20003, -1};
  for (int32_t s = 0; s < static_cast<int32_t>(codes.size()); ++s)
    EXPECT_EQ(dg_state_event_code(s), codes[s]) << s;
}

TEST(StateEventCodes, PhysicalDriveStates) {
  // PhysicalDriveState 0..9.
  const std::vector<int32_t> codes = {-1, 10004, -1, 10001, 10002, 10005, 10003, 10006, 10000, -1};
  // State 2 lies between mapped states yet expects -1, like 0 and 9.
  for (int32_t s = 0; s < static_cast<int32_t>(codes.size()); ++s)
    EXPECT_EQ(pd_state_to_event_code(s), codes[s]) << s;
}

}  // namespace
}  // namespace zolva
