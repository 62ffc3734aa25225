// The SED key file of `edit config sed file <filename>`: one
// "<NQN/WWID>, <KEY>" a line; blank lines are skipped; a later line for the
// same drive replaces an earlier one. Keys are secrets: they are kept exactly
// as written (blanks inside them included) and never appear in a message.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvactl/utils/error.h"

namespace zolvactl::cmd {

// The largest key file read.
inline constexpr size_t kMaxSedKeyFileBytes = 1 << 20;

// Fills `table` (range 0 of each drive) from the file; plain errors:
// the open or read error, "Not a regular file" (a device, a FIFO, a folder),
// "File larger than 1 MiB", "Invalid format in file <f>, line <n>" (no line
// text: it may hold a key), "Empty key in file <f>, line <n>", or
// "Invalid GUID: <identifier>".
Error ReadSedKey(const std::string& file_name, zvapi::SedConfig& table);
// The same from text already read.
Error ParseSedKeys(const std::string& file_name, const std::string& text, zvapi::SedConfig& table);

// The command line as the log shows it: for `edit config sed <NQN/WWID> ...`
// (`args` are the command's words: "sed", the identifier, ...), every word
// after the identifier is "***", since a key typed there is a secret.
std::vector<std::string> MaskSedKeyArguments(const std::vector<std::string>& command_line,
                                             const std::vector<std::string>& args);

}  // namespace zolvactl::cmd
