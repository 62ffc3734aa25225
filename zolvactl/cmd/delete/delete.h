// The group `delete`: drive groups, virtual drives, physical drives, SED keys
// and the LED configuration, event-log entries.
#pragma once

#include <memory>

#include "zolvactl/cli/command.h"
#include "zolvactl/utils/numbers.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDeleteDriveGroupCmd();
std::unique_ptr<cli::Command> NewDeleteVirtualDriveCmd();
std::unique_ptr<cli::Command> NewDeletePhysicalDriveCmd();
std::unique_ptr<cli::Command> NewDeleteConfigCmd();
std::unique_ptr<cli::Command> NewDeleteEventCmd();

// The cut-off of `delete event -d`: local midnight at the start of
// year/month/day; status 3 "Failed to parse date: <date>" for another form,
// "Invalid date: <date>" for a day the calendar does not have.
Parsed<int64_t> ParseDeleteDate(const std::string& date);

}  // namespace zolvactl::cmd
