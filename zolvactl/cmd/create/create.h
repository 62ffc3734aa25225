// The group `create`: physical drives from NVMe devices, a drive group from
// physical drives, a virtual drive on a drive group.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zolvaapi.pb.h"
#include "zolvactl/cli/command.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewCreatePhysicalDriveCmd();
std::unique_ptr<cli::Command> NewCreateDriveGroupCmd();
std::unique_ptr<cli::Command> NewCreateVirtualDriveCmd();

// RAID0 ... RAID6 in capitals or in lower case; nothing for any other text.
std::optional<zvapi::DriveGroupMode> DriveGroupModeOf(const std::string& text);

}  // namespace zolvactl::cmd
