// The group `create`: physical drives from NVMe devices, a drive group from
// physical drives, a virtual drive on a drive group.
#pragma once

#include <memory>

#include "zolvactl/cmd/tree/command.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewCreatePhysicalDriveCmd();
std::unique_ptr<cli::Command> NewCreateDriveGroupCmd();
std::unique_ptr<cli::Command> NewCreateVirtualDriveCmd();

}  // namespace zolvactl::cmd
