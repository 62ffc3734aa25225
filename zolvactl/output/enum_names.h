// Names of the schema's state and mode values, as the generated *_Name functions give them
// ("PDS_ONLINE"; empty for a value the schema does not name), from tables of our own: the
// generated functions build the descriptors of the whole schema at their first call, several
// milliseconds of a tool run. enum_names_test checks the tables against the schema.
#pragma once

#include <string>

namespace zolvactl::zvoutput {

std::string PhysicalDriveStateName(int value);
std::string DriveGroupStateName(int value);
std::string DriveGroupModeName(int value);

}  // namespace zolvactl::zvoutput
