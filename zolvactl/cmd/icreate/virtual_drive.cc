// icreate virtual_drive: choose the drive group, ask the size, confirm, create.
#include "zolvactl/cmd/icreate/icreate.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewICreateVirtualDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "virtual_drive",
      .aliases = {"vd"},
      .short_text = "Create a virtual drive with interactive mode",
      .long_text = "Create a virtual drive with interactive mode",
  });
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
