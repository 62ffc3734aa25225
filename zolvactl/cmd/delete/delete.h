// The group `delete`: drive groups, virtual drives, physical drives, SED keys
// and the LED configuration, event-log entries.
#pragma once

#include <memory>

#include "zolvactl/cmd/tree/command.h"
#include "zolvactl/utils/numbers.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDeleteDriveGroupCmd();
std::unique_ptr<cli::Command> NewDeleteVirtualDriveCmd();
std::unique_ptr<cli::Command> NewDeletePhysicalDriveCmd();
std::unique_ptr<cli::Command> NewDeleteConfigCmd();
std::unique_ptr<cli::Command> NewDeleteEventCmd();

// The cut-off of `delete event -d`: local midnight at the start of
// year/month/day (out-of-range months and days carry over); status 3
// "Failed to parse date: <date>" otherwise.
Parsed<int64_t> ParseDeleteDate(const std::string& date);

// Completion of id lists: the ids not yet given that start with the typed
// text; no blank after the last id left.
Completion CompleteRemainingIds(const std::vector<std::string>& existing, const cli::Args& given,
                                const std::string& typed);

}  // namespace zolvactl::cmd
