/*
 * Finds a mode's row in the constant table, so the returned pointer stays valid for the program's
 * lifetime.
 */
#include "zolvaserver/base/raid_level.h"

namespace zolva {

const RaidLevel* raid_level(int32_t mode) {
  for (const RaidLevel& level : kRaidLevels) {
    if (level.mode == mode) return &level;
  }
  return nullptr;
}

}  // namespace zolva
