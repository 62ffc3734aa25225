// list virtual_drive: the service's virtual drives and the imported md arrays.
#include "zolvactl/cmd/list/list.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewListVirtualDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "virtual_drive",
      .aliases = {"vd"},
      .short_text = "List virtual drives",
      .long_text = "List virtual drives",
      .example = "  # List VD0, VD1, VD2 and VD5 of DG0\n"
                 "    zolvactl list virtual_drive --dg-id=0 --vd-id=0-2,5",
  });
  cmd->flags().StringList("dg-id", 'd', "List VDs of certain DG IDs");
  cmd->flags().StringList("vd-id", 'v', "List certain VD IDs");
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
