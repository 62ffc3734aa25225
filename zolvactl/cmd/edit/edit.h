// The group `edit`: an attribute of a drive group or of physical drives, and
// the service's SED key table.
#pragma once

#include <memory>

#include "zolvactl/cli/command.h"
#include "zolvactl/utils/attr_table.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewEditDriveGroupCmd();
std::unique_ptr<cli::Command> NewEditPhysicalDriveCmd();
std::unique_ptr<cli::Command> NewEditConfigCmd();

// The attributes and admitted values of `edit drive_group` and
// `edit physical_drive` ("<DG_ID>" stands for the existing drive groups).
common::AttrTable DriveGroupAttrTable();
common::AttrTable PhysicalDriveAttrTable();

}  // namespace zolvactl::cmd
