// create physical_drive <nqn or devpath>...
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/create/create.h"
#include "zolvactl/cmd/pending.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewCreatePhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive <nqn or devpath>...",
      .aliases = {"pd"},
      .short_text = "Create a physical drive",
      .long_text = "Create a physical drive.",
      .example = "  # Create a physical drive by NVMe qualified name\n"
                 "    zolvactl create physical_drive nqn.2023-06.com.example:nvme.subsys01\n\n"
                 "  # Create a physical drive by Windows device path\n"
                 "    zolvactl create physical_drive "
                 "\"\\\\?\\scsi#disk&ven_nvme&prod_product#1&12345678&1&123456#"
                 "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\"\n\n"
                 "  # Create two physical drives at once\n"
                 "    zolvactl create physical_drive nqn.2023-06.com.example:nvme.subsys01 "
                 "\"\\\\?\\scsi#disk&ven_nvme&prod_product#1&12345678&1&123456#"
                 "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\"",
  });
  cmd->flags().Bool("dblfwd", 'f', false, "Door Bell Forwarding");
  cmd->flags().Bool("quiet", 'q', false, "Disable printing of dots");
  cmd->flags().String("size", 's', "", "specify restricted size for pd").set_hidden();
  cmd->run = NotImplementedYet;
  // The NVMe device paths not yet given; no blank after the last one left.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    auto paths = common::RemoveExistArgs(client::GetAvailableNVMes(), args);
    Completion answer;
    answer.directive = paths.size() < 2 ? kCompNoSpace : kCompNoFileComp;
    answer.candidates = common::GetAllMatchedPrefix(paths, typed);
    return answer;
  };
  return cmd;
}

}  // namespace zolvactl::cmd
