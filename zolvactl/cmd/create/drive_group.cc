// create drive_group <Mode> <PD_ID>...
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/create/create.h"
#include "zolvactl/cmd/pending.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewCreateDriveGroupCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "drive_group <Mode> <PD_ID>...",
      .aliases = {"dg"},
      .short_text = "Create a drive group",
      .long_text = "Create a drive group.",
      .example = "  # Create a RAID10 DG with PD0 and PD1\n"
                 "    zolvactl create drive_group RAID10 0 1\n\n"
                 "  # Create a RAID5 DG with PD0, 1, 2 and 5\n"
                 "    zolvactl create drive_group RAID5 0 1 2 5\n"
                 "    or\n"
                 "    zolvactl create drive_group RAID5 0-2 5\n\n"
                 "Mode:\n"
                 "  RAID0, RAID1, RAID10, RAID5, RAID6",
  });
  cmd->flags().Bool("background-init", 'b', false, "Background initialization");
  cmd->flags().Bool("force-clean", 'f', false, "Ignore initialization(Danger)");
  cmd->flags().Bool("foreground-init", 'z', false, "Foreground initialization(Write Zeros)");
  cmd->flags().Bool("quiet", 'q', false, "Disable printing of dots");
  cmd->run = NotImplementedYet;
  // The mode first, then the existing physical-drive ids not yet given.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    Completion answer;
    if (args.empty()) {
      answer.candidates =
          common::GetAllMatchedPrefix({"RAID0", "RAID1", "RAID10", "RAID5", "RAID6"}, typed);
      answer.directive = kCompNoFileComp;
      return answer;
    }
    auto ids =
        common::RemoveExistArgs(client::GetExistPDIDs(), cli::Args(args.begin() + 1, args.end()));
    answer.directive = ids.size() < 2 ? kCompNoSpace : kCompNoFileComp;
    answer.candidates = common::GetAllMatchedPrefix(ids, typed);
    return answer;
  };
  return cmd;
}

}  // namespace zolvactl::cmd
