// The group `restore` and its `config`: the configuration file rebuilt from the
// copies on the drives, with the service stopped. No service check: the root's
// pre-run only.
#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewRestoreConfigCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "config",
      .aliases = {"conf"},
      .short_text = "Restore config file",
      .long_text = "Restore config file",
  });
  cmd->flags().Bool("auto", 'a', false, "Automatically selects the latest config");
  cmd->run = NotImplementedYet;
  return cmd;
}

std::unique_ptr<cli::Command> NewRestoreCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "restore",
      .aliases = {"re"},
      .short_text = "Restore a RAID component",
      .long_text = "Restore a RAID component",
      .example = "  # Scan all NVMe and SCSI drives and restore latest zolva config\n"
                 "    zolvactl restore config",
  });
  cmd->Add(NewRestoreConfigCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
