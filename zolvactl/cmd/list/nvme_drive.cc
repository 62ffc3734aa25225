// list nvme_drive: the NVMe drives that can still become physical drives.
#include "zolvactl/cmd/list/list.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewListNVMeDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "nvme_drive",
      .aliases = {"nd"},
      .short_text = "List NVMe drives",
      .long_text = "List NVMe drives",
      .example = "  # List NVMe drives on NUMA node 0\n"
                 "    zolvactl list nvme_drive --numa-node=0",
  });
  cmd->flags().Int32("numa-node", 'n', -1, "Filter by numa node");
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
