// The group `replace`: a physical drive of a drive group by a new device.
#pragma once

#include <memory>

#include "zolvactl/cli/command.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewReplacePhysicalDriveCmd();

}  // namespace zolvactl::cmd
