// describe drive_group <DG_ID>
#include "zolvactl/cmd/describe/describe.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDescribeDriveGroupCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "drive_group <DG_ID>",
      .aliases = {"dg"},
      .short_text = "Describe drive group information",
      .long_text = "Describe drive group information",
      .example = "  # Describe DG0\n"
                 "    zolvactl describe dg 0",
  });
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
