// The group `list`: NVMe drives, physical drives, drive groups, virtual drives
// and the event log.
#pragma once

#include <memory>

#include "zolvactl/cli/command.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewListNVMeDriveCmd();
std::unique_ptr<cli::Command> NewListPhysicalDriveCmd();
std::unique_ptr<cli::Command> NewListDriveGroupCmd();
std::unique_ptr<cli::Command> NewListVirtualDriveCmd();
std::unique_ptr<cli::Command> NewListEventCmd();

}  // namespace zolvactl::cmd
