// The group `describe`: one drive group, virtual drive or physical drive in
// detail, the LED or SED configuration, the consistency-check state.
#pragma once

#include <memory>

#include "zolvactl/cli/command.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDescribeDriveGroupCmd();
std::unique_ptr<cli::Command> NewDescribeVirtualDriveCmd();
std::unique_ptr<cli::Command> NewDescribePhysicalDriveCmd();
std::unique_ptr<cli::Command> NewDescribeConfigCmd();
std::unique_ptr<cli::Command> NewDescribeConsistencyCheckCmd();

}  // namespace zolvactl::cmd
