// replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>
#include "zolvactl/cmd/pending.h"
#include "zolvactl/cmd/replace/replace.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewReplacePhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>",
      .aliases = {"pd"},
      .short_text = "Replace a physical drive",
      .long_text = "Replace a physical drive",
      .example = "  # Replace PD0 with /dev/nvme1\n"
                 "    zolvactl replace physical_drive 0 /dev/nvme1\n",
  });
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
