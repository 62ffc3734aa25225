// The SED key file of `edit config sed file <filename>`: one
// "<NQN/WWID>, <KEY>" a line; blank lines are skipped; a later line for the
// same drive replaces an earlier one. Keys are secrets: they are kept exactly
// as written (blanks inside them included) and never appear in a message.
#pragma once

#include <string>

#include "zolvaapi.pb.h"
#include "zolvactl/utils/error.h"

namespace zolvactl::cmd {

// Fills `table` (range 0 of each drive) from the file; plain errors:
// the read error, "Invalid format in file <f>, line <n>" (no line text: it
// may hold a key), or "Invalid GUID: <identifier>".
Error ReadSedKey(const std::string& file_name, zvapi::SedConfig& table);
// The same from text already read.
Error ParseSedKeys(const std::string& file_name, const std::string& text, zvapi::SedConfig& table);

}  // namespace zolvactl::cmd
