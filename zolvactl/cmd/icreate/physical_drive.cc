// icreate physical_drive: choose NVMe devices, confirm, create.
#include "zolvactl/cmd/icreate/icreate.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewICreatePhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive",
      .aliases = {"pd"},
      .short_text = "Create physical drives with interactive mode",
      .long_text = "Create physical drives with interactive mode",
  });
  cmd->flags().Bool("dblfwd", 'f', false, "Door Bell Forwarding");
  cmd->flags().Int32("numa-node", 'n', -1, "Filter available NVMe drives by NUMA node");
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
