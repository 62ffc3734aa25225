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
  size_t chosen = 0;               // index into the copies; not valid when `tied` is not empty
  std::vector<std::string> notes;  // lines without line end: where the copies disagree
  // No choice: "config <UUID> on <n> drives (<indices>)" for each of the configurations that
  // equally many drives carry, most of all.
  std::vector<std::string> tied;
};

// The configuration to restore among `copies` (not empty), as the service chooses at a start
// with a damaged zolva.conf (zolvaserver/ondisk/copy_choice.h): the configuration UUID that
// most drives carry, never another machine's by its time or epoch; none when several are
// carried by equally many drives. Among the copies of that UUID the highest configuration
// epoch wins: every save counts it up, so a copy that missed saves (a drive taken offline, a
// torn save) is behind whatever its write time says (a clock set back, one write second for two
// saves). The write time breaks a tie of epochs, compared from 0 as signed numbers; among
// equal ones the first in scan order wins. A note per UUID whose copies hold different epochs,
// and one when several UUIDs were found.
CopyChoice ChooseNewest(const std::vector<ZolvaConfigInfo>& copies);

// The copies grouped by configuration UUID (the groups in the order first found, the copies of
// each in scan order), so that a list shows each configuration's copies together.
std::vector<ZolvaConfigInfo> GroupByUuid(std::vector<ZolvaConfigInfo> copies);

// "Config <UUID> (<n> drive(s)):", the heading of one UUID's copies in the list.
std::string GroupHeading(const std::string& uuid, size_t drives);

// The selection word as an integer whose base follows its prefix (0x, 0o or a leading 0, 0b,
// else decimal, underscores between digits allowed) and which fits -512..511. `value` is the
// number as read: 0 when the word is no number, the nearest bound when it is out of range.
bool ParseSelection(const std::string& word, int64_t* value);

// The first word of one line of standard input; empty at the end of the input.
std::string ReadWord();
// The same into `word` (empty for a blank line); false at the end of the input.
bool ReadWordOfLine(std::string* word);

}  // namespace zolvactl::restore
