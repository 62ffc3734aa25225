/*
 * Assembles the `icreate` command as a parent of three wizards, for physical drives, a drive group
 * and a virtual drive. It has no run function itself: it carries the aliases, the help text and
 * the check hook, and takes over the commands that the three constructors return.
 */
#include "zolvactl/cmd/icreate/icreate.h"

#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewICreateCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "icreate",
      .aliases = {"ic", "icre", "icrt"},
      .short_text = "Create a RAID component in interactive mode",
      .long_text = "Create a RAID component in interactive mode.",
      .example = "  # Create physical drive\n"
                 "    zolvactl icreate physical_drive\n\n"
                 "  # Create a drive group.\n"
                 "    zolvactl icreate drive_group\n\n"
                 "  # Create a virtual drive.\n"
                 "    zolvactl icreate virtual_drive",
      .text_only = true,
  });
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewICreatePhysicalDriveCmd());
  cmd->Add(NewICreateDriveGroupCmd());
  cmd->Add(NewICreateVirtualDriveCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
