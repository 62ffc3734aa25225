/*
 * Looks up enum names by using the numeric value as an index into fixed tables, with one
 * bounds-checked helper behind the three public functions.
 */
#include "zolvactl/output/enum_names.h"

#include <array>
#include <string_view>

namespace zolvactl::zvoutput {
namespace {

// Indexed by value: the schema's values of these enums run from 0 without gaps.
constexpr std::array<std::string_view, 9> kPhysicalDriveStates = {
    "PDS_UNKNOWN", "PDS_ONLINE",  "PDS_HOTSPARE",          "PDS_FAILED",           "PDS_OFFLINE",
    "PDS_REBUILD", "PDS_MISSING", "PDS_UNCONFIGURED_GOOD", "PDS_UNCONFIGURED_BAD",
};
// Position is meaning here: DGS_OPTIMAL is third because its value is 2, so reordering entries
// would rename states.
constexpr std::array<std::string_view, 10> kDriveGroupStates = {
    "DGS_UNKNOWN",  "DGS_OFFLINE", "DGS_OPTIMAL", "DGS_DEGRADED", "DGS_PARTIALLY_DEGRADED",
    "DGS_RECOVERY", "DGS_FAILED",  "DGS_INIT",    "DGS_RESYNC",   "DGS_RESCUE",
};
constexpr std::array<std::string_view, 6> kDriveGroupModes = {
    "DGM_UNKNOWN", "DGM_RAID0", "DGM_RAID1", "DGM_RAID10", "DGM_RAID5", "DGM_RAID6",
};

template <size_t N>
std::string name_of(const std::array<std::string_view, N>& names, int value) {
  // Values outside the table give an empty string instead of a read past its end: with nine drive
  // states, 8 is the last named value and 9 is empty.
  if (value < 0 || size_t(value) >= N) return std::string();
  return std::string(names[size_t(value)]);
}

}  // namespace

std::string PhysicalDriveStateName(int value) {
  return name_of(kPhysicalDriveStates, value);
}
std::string DriveGroupStateName(int value) {
  return name_of(kDriveGroupStates, value);
}
std::string DriveGroupModeName(int value) {
  return name_of(kDriveGroupModes, value);
}

}  // namespace zolvactl::zvoutput
