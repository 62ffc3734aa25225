/*
 * Builds a command that only groups others: it has texts, aliases and a shared check but no run
 * function, and the work is done by the three sub-commands added to it.
 */
#include "zolvactl/cmd/create/create.h"

#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewCreateCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "create",
      .aliases = {"c", "cre", "crt"},
      .short_text = "Create a RAID component",
      .long_text = "Create a RAID component.",
      .example = "  # Create a physical drive from an NVMe qualified name\n"
                 "    zolvactl create physical_drive nqn.2023-06.com.example:nvme.subsys01\n\n"
                 "  # Create a RAID0 drive group from PD0 and PD1\n"
                 "    zolvactl create drive_group RAID0 0 1\n\n"
                 "  # Create a 10GB virtual drive from DG0\n"
                 "    zolvactl create virtual_drive 0 10G",
  });
  // The check is set once, on the group; none of the three sub-commands sets a persistent pre-run
  // of its own.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewCreatePhysicalDriveCmd());
  cmd->Add(NewCreateDriveGroupCmd());
  cmd->Add(NewCreateVirtualDriveCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
