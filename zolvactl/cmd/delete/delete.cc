/*
 * Builds the `delete` command and attaches five subcommands, each made by its own factory. The
 * group gets no run handler here, so the deleting is done in the subcommands, while the check they
 * share is attached at this level.
 */
#include "zolvactl/cmd/delete/delete.h"

#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDeleteCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "delete",
      .aliases = {"d", "del"},
      .short_text = "Delete ZOLVA component",
      .long_text = "Delete RAID component.",
      .example = "  # Delete a physical drive\n"
                 "    zolvactl delete physical_drive <PD_ID>\n\n"
                 "  # Delete a drive group\n"
                 "    zolvactl delete drive_group <DG_ID>\n\n"
                 "  # Delete virtual drives\n"
                 "    zolvactl delete virtual_drive <DG_ID> <VD_ID>...\n\n"
                 "  # Delete the LED config\n"
                 "    zolvactl delete config led\n\n"
                 "  # Delete event entries\n"
                 "    zolvactl delete event [flags]",
  });
  // The drive group, virtual drive, physical drive and event factories set no such hook, so a
  // check meant for all of them belongs here.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewDeleteDriveGroupCmd());
  cmd->Add(NewDeleteVirtualDriveCmd());
  cmd->Add(NewDeletePhysicalDriveCmd());
  cmd->Add(NewDeleteConfigCmd());
  cmd->Add(NewDeleteEventCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
