// The group `update` and its `mount_dependency`: the systemd mount drop-ins
// that tie file systems on virtual drives to the service.
#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/pending.h"
#include "zolvactl/cmd/root/root.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewUpdateMountDependencyCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "mount_dependency",
      .short_text = "Update mount dependency systemd config files",
      .long_text = "Update mount dependency systemd config files",
  });
  cmd->run = NotImplementedYet;
  // Nothing to complete.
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
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewUpdateMountDependencyCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
