// create virtual_drive <DG_ID> [size]
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/create/create.h"
#include "zolvactl/cmd/pending.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewCreateVirtualDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "virtual_drive <DG_ID> [size]",
      .aliases = {"vd"},
      .short_text = "Create a virtual drive",
      .long_text = "Create a virtual drive.",
      .example = "  # Create a VD with all DG0's free size\n"
                 "    zolvactl create virtual_drive 0\n\n"
                 "  # Create a 500GB VD on DG0\n"
                 "    zolvactl create virtual_drive 0 500GB",
  });
  cmd->flags().Bool("force-clean", 'f', false, "Ignore initialization");
  cmd->run = NotImplementedYet;
  // The existing drive-group ids; nothing to offer for the size.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    Completion answer;
    answer.directive = kCompNoFileComp;
    if (args.empty()) {
      answer.candidates = common::GetAllMatchedPrefix(client::GetExistDGIDs(), typed);
    } else {
      answer.candidates = {""};
    }
    return answer;
  };
  return cmd;
}

}  // namespace zolvactl::cmd
