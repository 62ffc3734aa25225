// The choice among the copies found and the answers the restore reads from the user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zolvactl/restore/config_scan.h"

namespace zolvactl::restore {

// The time text of a header's write time, empty for 0.
std::string timeToString(int64_t seconds);

// "%d: Device %s, UUID %s, Epoch %d, Time %s" (no line end) for copy `index`.
std::string CopyLine(size_t index, const ZolvaConfigInfo& info);

// The copy with the greatest write time (compared from 0: none above 0 picks the first; among
// equal ones the first wins). `copies` must not be empty.
size_t ChooseLatest(const std::vector<ZolvaConfigInfo>& copies);

// The selection word as an integer whose base follows its prefix (0x, 0o or a leading 0, 0b,
// else decimal, underscores between digits allowed) and which fits -512..511. `value` is the
// number as read: 0 when the word is no number, the nearest bound when it is out of range.
bool ParseSelection(const std::string& word, int64_t* value);

// The first word of one line of standard input; empty at the end of the input.
std::string ReadWord();
// The same into `word` (empty for a blank line); false at the end of the input.
bool ReadWordOfLine(std::string* word);

}  // namespace zolvactl::restore
