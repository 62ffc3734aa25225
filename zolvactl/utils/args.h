// Argument checks and completion candidate helpers shared by the commands.
// Check functions return a message text, empty when the arguments are fine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zolvactl/utils/id_list.h"

namespace zolvactl::common {

// "Invalid prefix: %s (Expects: %v)" for the first argument that starts with
// none of the prefixes.
std::string CheckValidPrefix(const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& args);
// An argument that is a ranged prefix followed by an id list stands for one
// argument per id (/dev/nvme0-2 -> /dev/nvme0, /dev/nvme1, /dev/nvme2); any
// other argument stands for itself.
Ids<std::string> ExpandRangeArg(const std::vector<std::string>& ranged_prefixes,
                                const std::string& arg, uint32_t min, uint32_t max);
std::string MinArgs(const std::vector<std::string>& args, size_t n);
std::string ExactArgs(const std::vector<std::string>& args, size_t n);
// The candidates that start with the prefix, in order.
std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates,
                                             const std::string& prefix);
// The candidates without those already given (each removal moves the last
// candidate into the freed place).
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates,
                                         const std::vector<std::string>& args);
// An NVMe qualified name or a SCSI identifier: begins "nqn.", "t10." or "naa.".
bool IsValidGUID(const std::string& text);

}  // namespace zolvactl::common
