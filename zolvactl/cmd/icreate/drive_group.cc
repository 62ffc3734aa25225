// icreate drive_group: choose the RAID mode and the free physical drives, confirm, create.
#include "zolvactl/cmd/icreate/icreate.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewICreateDriveGroupCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "drive_group",
      .aliases = {"dg"},
      .short_text = "Create a drive group with interactive mode",
      .long_text = "Create a drive group with interactive mode",
  });
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
