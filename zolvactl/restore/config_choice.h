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

// The automatic choice and what the user should know about the copies found.
struct CopyChoice {
  size_t chosen = 0;               // index into the copies
  std::vector<std::string> notes;  // lines without line end: where the copies disagree
};

// The newest configuration among `copies` (not empty). Among the copies of one configuration
// UUID the highest configuration epoch wins: every save counts it up, so a copy that missed
// saves (a drive taken offline, a torn save) is behind whatever its write time says (a clock
// set back, one write second for two saves). The write time breaks a tie of epochs, compared
// from 0 as signed numbers; among equal ones the first in scan order wins. Copies of
// different UUIDs are different configurations whose epochs count different saves: the one
// whose newest copy has the greatest write time is taken (the first among equal). A note per
// UUID whose copies hold different epochs, and one when several UUIDs were found.
CopyChoice ChooseNewest(const std::vector<ZolvaConfigInfo>& copies);

// The selection word as an integer whose base follows its prefix (0x, 0o or a leading 0, 0b,
// else decimal, underscores between digits allowed) and which fits -512..511. `value` is the
// number as read: 0 when the word is no number, the nearest bound when it is out of range.
bool ParseSelection(const std::string& word, int64_t* value);

// The first word of one line of standard input; empty at the end of the input.
std::string ReadWord();
// The same into `word` (empty for a blank line); false at the end of the input.
bool ReadWordOfLine(std::string* word);

}  // namespace zolvactl::restore
