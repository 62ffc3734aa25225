// Windows side of the group `update`: its one command writes systemd mount drop-ins, which
// Windows does not have. The command is there, as on Linux, and refuses at once, before any
// call of the service.
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"

namespace zolvactl::cmd {
namespace {

Error UpdateMountDependencyRun(cli::Command& cmd, const cli::Args&) {
  return Fail(cmd, zvoutput::GeneralError("update mount_dependency is not available on Windows"));
}

}  // namespace

std::unique_ptr<cli::Command> NewUpdateMountDependencyCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "mount_dependency",
      .short_text = "Update mount dependency systemd config files",
      .long_text = "Update mount dependency systemd config files",
  });
  cmd->run = UpdateMountDependencyRun;
  cmd->complete = [](cli::Command&, const cli::Args&, const std::string&) {
    return Completion{{""}, kCompNoSpace};
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewUpdateCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "update",
      .aliases = {"u", "up"},
      .short_text = "Update system config",
      .long_text = "Update system config",
      .example = "  # Update systemd mount point dependency\n"
                 "    zolvactl update mount_dependency",
  });
  cmd->Add(NewUpdateMountDependencyCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
