/*
 * Builds the `replace` group, whose single child does the work. CommonCheck is its persistent
 * pre-run, so a replacement needs a running service and a supported output format before its
 * arguments are looked at.
 */
#include "zolvactl/cmd/replace/replace.h"

#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewReplaceCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "replace",
      .aliases = {"rep"},
      .short_text = "Replace a RAID component",
      .long_text = "Replace RAID component.",
      .example = "  # Replace a physical drive.\n"
                 "    zolvactl replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>\n",
  });
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewReplacePhysicalDriveCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
