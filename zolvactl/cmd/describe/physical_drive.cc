// describe physical_drive <PD_ID>
#include "zolvactl/cmd/describe/describe.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDescribePhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive <PD_ID>",
      .aliases = {"pd"},
      .short_text = "Describe physical drive",
      .long_text = "Describe physical drive",
      .example = "  # Describe PD0\n"
                 "    zolvactl describe pd 0",
  });
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
