// list drive_group: the service's drive groups and the imported md drive groups.
#include "zolvactl/cmd/list/list.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewListDriveGroupCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "drive_group",
      .aliases = {"dg"},
      .short_text = "List drive groups",
      .long_text = "List drive groups",
      .example = "  # List DG0\n"
                 "    zolvactl list drive_group --dg-id=0",
  });
  cmd->flags().StringList("dg-id", 'd', "Filter result by drive group ID");
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
