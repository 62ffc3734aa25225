// Whether a name taken as a pattern of file names names exactly one existing file (the tool's
// check of a drive name before it asks the service). On Linux the shell's patterns (glob), on
// Windows those of FindFirstFile ("*" and "?" in the last element).
#pragma once

#include <string>

namespace zolvactl::zvutils {

bool OneFileMatches(const std::string& pattern);

}  // namespace zolvactl::zvutils
