// list physical_drive: the service's physical drives and the imported md drives.
#include "zolvactl/cmd/list/list.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewListPhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive",
      .aliases = {"pd"},
      .short_text = "List physical drives",
      .long_text = "List physical drives",
      .example = "  # List physical drives of DG0\n"
                 "    zolvactl list physical_drive --dg-id=0\n\n"
                 "  # List unused physical drives\n"
                 "    zolvactl list physical_drive --free\n\n"
                 "  # List locating physical drives\n"
                 "    zolvactl list physical_drive --locating",
  });
  cmd->flags().Int32("dg-id", 'd', -1, "Filter result by drive group ID");
  cmd->flags().Int32("numa-node", 'n', -1, "Filter by numa node");
  cmd->flags().Bool("free", 'f', false, "List unused PDs");
  cmd->flags().Bool("locating", 'l', false, "List locating PDs");
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
