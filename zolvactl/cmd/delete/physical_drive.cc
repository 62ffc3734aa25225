// delete physical_drive <PD_ID>...
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/delete/delete.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDeletePhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive <PD_ID>...",
      .aliases = {"pd"},
      .short_text = "Delete a physical drive",
      .long_text = "Delete a physical drive",
      .example = "  # Delete PD0\n"
                 "    zolvactl delete physical_drive 0\n\n"
                 "  # Delete PD0, PD1, PD2 and PD5\n"
                 "    zolvactl delete physical_drive 0-2 5",
  });
  cmd->run = NotImplementedYet;
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    return CompleteRemainingIds(client::GetExistPDIDs(), args, typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
