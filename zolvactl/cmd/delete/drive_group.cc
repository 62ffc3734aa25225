// delete drive_group <DG_ID>...
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/delete/delete.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDeleteDriveGroupCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "drive_group <DG_ID>...",
      .aliases = {"dg"},
      .short_text = "Delete a drive group",
      .long_text = "Delete a drive group",
      .example = "  # Delete DG0\n"
                 "    zolvactl delete drive_group 0\n\n"
                 "  # Delete DG0, DG1, DG2 and DG5\n"
                 "    zolvactl delete drive_group 0-2 5",
  });
  cmd->run = NotImplementedYet;
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    return CompleteRemainingIds(client::GetExistDGIDs(), args, typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
