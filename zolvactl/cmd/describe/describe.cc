/*
 * Builds the `describe` command and attaches its five subcommands, for drive groups, virtual
 * drives, physical drives, configurations and the consistency check. The group gets no run handler
 * here; looking things up and printing them is left to the subcommands.
 */
#include "zolvactl/cmd/describe/describe.h"

#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDescribeCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "describe",
      .aliases = {"desc"},
      .short_text = "Show details of a RAID component",
      .long_text = "Show details of a RAID component",
      .example = "  # Describe DG0\n"
                 "    zolvactl describe drive_group 0\n\n"
                 "  # Describe PD0\n"
                 "    zolvactl describe physical_drive 0\n\n"
                 "  # Describe the LED config\n"
                 "    zolvactl describe config led\n\n"
                 "  # Describe VD1 of DG0\n"
                 "    zolvactl describe virtual_drive 0 1\n\n"
                 "  # Describe the consistency check\n"
                 "    zolvactl describe consistency_check",
  });
  // Set on the group because the config, consistency check and drive group factories set no such
  // hook themselves.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewDescribeDriveGroupCmd());
  cmd->Add(NewDescribeVirtualDriveCmd());
  cmd->Add(NewDescribePhysicalDriveCmd());
  cmd->Add(NewDescribeConfigCmd());
  cmd->Add(NewDescribeConsistencyCheckCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
