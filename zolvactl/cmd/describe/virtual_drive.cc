// describe virtual_drive <DG_ID> <VD_ID>
#include "zolvactl/cmd/describe/describe.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDescribeVirtualDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "virtual_drive <DG_ID> <VD_ID>",
      .aliases = {"vd"},
      .short_text = "Describe virtual drive information",
      .long_text = "Describe virtual drive information",
      .example = "  # Describe VD1 of DG0\n"
                 "    zolvactl describe vd 0 1",
  });
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
