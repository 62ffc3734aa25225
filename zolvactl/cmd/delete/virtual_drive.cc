// delete virtual_drive <DG_ID> <VD_ID>...
#include <algorithm>

#include "zolvactl/client/client.h"
#include "zolvactl/cmd/delete/delete.h"
#include "zolvactl/cmd/pending.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/numbers.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDeleteVirtualDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "virtual_drive <DG_ID> <VD_ID>...",
      .aliases = {"vd"},
      .short_text = "Delete a virtual drive",
      .long_text = "Delete a virtual drive",
      .example = "  # Delete VD0 of DG0\n"
                 "    zolvactl delete virtual_drive 0 0\n\n"
                 "  # Delete VD0, VD1, VD2 and VD5 of DG0\n"
                 "    zolvactl delete virtual_drive 0 0-2 5",
  });
  cmd->flags().Bool("force", 'f', false, "Delete VD forcibly");
  cmd->run = NotImplementedYet;
  // The drive group first, then its virtual drives not yet given.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    auto dg_ids = client::GetExistDGIDs();
    if (args.empty()) {
      Completion answer;
      answer.directive = kCompNoFileComp;
      answer.candidates = common::GetAllMatchedPrefix(dg_ids, typed);
      return answer;
    }
    auto dg = ParseUint(args[0], 32);
    if (dg.err || std::find(dg_ids.begin(), dg_ids.end(), args[0]) == dg_ids.end()) {
      return Completion{{}, kCompNoSpace};
    }
    return CompleteRemainingIds(client::GetExistVDIDs(uint32_t(dg.value)),
                                cli::Args(args.begin() + 1, args.end()), typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
