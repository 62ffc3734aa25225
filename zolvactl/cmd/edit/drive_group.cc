// edit drive_group <DG_ID> <Attribute> <Value>
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/edit/edit.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/numbers.h"

namespace zolvactl::cmd {
namespace {

// Checks the ID and the attribute locally, then passes attribute and value on as the text that was
// typed. Only the group ID is converted to a number.
Error EditDriveGroupRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::ExactArgs(args, 3); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  auto dg = ParseInt(args[0], 32);
  if (dg.err) {
    return Fail(cmd,
                zvoutput::SyntaxError("Specified DG ID incorrect format: {}", dg.err.message()));
  }
  // The check uses the same table as the help text and the completion, and it runs before the
  // call, so a pair it refuses never reaches the service.
  if (auto msg = common::CheckValidAttr(DriveGroupAttrTable(), {args[1], args[2]}); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  zvapi::DriveGroupEditRequest request;
  request.set_dg_id(int32_t(dg.value));
  request.set_attr(args[1]);
  request.set_val(args[2]);
  zvapi::DriveGroupEditReply reply;
  // The result goes through Fail whether the call succeeded or not, and the reply's content is not
  // read.
  return Fail(cmd, CallService(&zvapi::ZolvaAPI::StubInterface::DriveGroupEdit, request, &reply));
}

}  // namespace

// Lists each attribute with its accepted values. Validation, the help example and the completion
// all read this table, so an entry added here changes all three.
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
  cmd->run = EditDriveGroupRun;
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    if (args.empty()) {
      return Completion{common::GetAllMatchedPrefix(client::GetExistDGIDs(), typed),
                        kCompNoFileComp};
    }
    // The group ID is dropped so that the attribute comes first, as the table helper gets it in
    // the run function: {"0", "rebuild_speed"} becomes {"rebuild_speed"}. The empty case has
    // returned above, so begin() + 1 is valid.
    return common::CompleteValidAttr(DriveGroupAttrTable(), cli::Args(args.begin() + 1, args.end()),
                                     typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
