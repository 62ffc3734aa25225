// The group `icreate`: the interactive creation of physical drives, a drive
// group or a virtual drive.
#pragma once

#include <memory>

#include "zolvactl/cli/command.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewICreatePhysicalDriveCmd();
std::unique_ptr<cli::Command> NewICreateDriveGroupCmd();
std::unique_ptr<cli::Command> NewICreateVirtualDriveCmd();

}  // namespace zolvactl::cmd
