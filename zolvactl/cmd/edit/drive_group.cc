// edit drive_group <DG_ID> <Attribute> <Value>
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/edit/edit.h"
#include "zolvactl/cmd/pending.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {

common::AttrTable DriveGroupAttrTable() {
  return {
      {"rebuild_speed", {"low", "normal", "high"}},
      {"locating", {"start", "stop"}},
      {"rescue_mode", {"on"}},
      {"marker", {"forced_online"}},
  };
}

std::unique_ptr<cli::Command> NewEditDriveGroupCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "drive_group <DG_ID> <Attribute> <Value>",
      .aliases = {"dg"},
      .short_text = "Edit drive group setting",
      .long_text = "Edit drive group setting",
      .example = "  # Adjust DG0 rebuild speed to high\n"
                 "    zolvactl edit dg 0 rebuild_speed high\n" +
                 common::GenerateValidAttrStr(DriveGroupAttrTable()),
  });
  cmd->run = NotImplementedYet;
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    if (args.empty()) {
      return Completion{common::GetAllMatchedPrefix(client::GetExistDGIDs(), typed),
                        kCompNoFileComp};
    }
    return common::CompleteValidAttr(DriveGroupAttrTable(), cli::Args(args.begin() + 1, args.end()),
                                     typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
