// edit physical_drive <PD_ID> <Attribute> <Value>
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/edit/edit.h"
#include "zolvactl/cmd/pending.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {

common::AttrTable PhysicalDriveAttrTable() {
  return {
      {"marker", {"offline", "online", "bad", "good"}},
      {"hotspare", {"none", "global", "<DG_ID>"}},
      {"locating", {"start", "stop"}},
  };
}

std::unique_ptr<cli::Command> NewEditPhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive <PD_ID> <Attribute> <Value>",
      .aliases = {"pd"},
      .short_text = "Edit physical drive setting",
      .long_text = "Edit physical drive setting",
      .example = "  # Manually mark PD0 state to offline\n"
                 "    zolvactl edit pd 0 marker offline\n\n"
                 "  # Manually mark PD0 a bad drive\n"
                 "    zolvactl edit pd 0 marker bad\n\n"
                 "  # Set PD0 as a global hostspare\n"
                 "    zolvactl edit pd 0 hotspare global\n\n"
                 "  # Set PD0 as the hotspare for DG0, DG1 and DG2\n"
                 "    zolvactl edit pd 0 hotspare 0-1 2\n\n"
                 "  # Start locating PD0\n"
                 "    zolvactl edit pd 0 locating start\n" +
                 common::GenerateValidAttrStr(PhysicalDriveAttrTable()),
  });
  cmd->run = NotImplementedYet;
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    if (args.empty()) {
      return Completion{common::GetAllMatchedPrefix(client::GetExistPDIDs(), typed),
                        kCompNoFileComp};
    }
    auto table = PhysicalDriveAttrTable();
    common::ReplaceExistIDs(table, client::GetExistDGIDs(), {});
    return common::CompleteValidAttr(table, cli::Args(args.begin() + 1, args.end()), typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
