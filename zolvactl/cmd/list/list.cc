/*
 * Builds the `list` group, which has no run step of its own: the work lies in the five child
 * commands added here, and the group gives them a shared check before they run.
 */
#include "zolvactl/cmd/list/list.h"

#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewListCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "list",
      .aliases = {"l", "ls"},
      .short_text = "List RAID component",
      .long_text = "List RAID components.",
      .example = "  # List NVMe drives\n"
                 "    zolvactl list nvme_drive\n\n"
                 "  # List physical drives\n"
                 "    zolvactl list physical_drive\n\n"
                 "  # List drive groups\n"
                 "    zolvactl list drive_group\n\n"
                 "  # List virtual drives\n"
                 "    zolvactl list virtual_drive\n\n"
                 "  # List events\n"
                 "    zolvactl list event",
  });
  // CommonCheck calls RootPreRun itself, then fails unless the service answers and the output
  // format is default or json.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewListNVMeDriveCmd());
  cmd->Add(NewListPhysicalDriveCmd());
  cmd->Add(NewListDriveGroupCmd());
  cmd->Add(NewListVirtualDriveCmd());
  cmd->Add(NewListEventCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
