// create virtual_drive <DG_ID> [size]
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/create/create.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/byte_size.h"

namespace zolvactl::cmd {
namespace {

struct VirtualDriveCreateResult {
  uint32_t DgId = 0, VdId = 0;
};
void to_json(zvoutput::Json& json, const VirtualDriveCreateResult& r) {
  json = zvoutput::Json{{"DgId", r.DgId}, {"VdId", r.VdId}};
}

// The text form names both ids, as in "DG0/VD1".
void PrintVirtualDriveCreateResult(cli::Command& cmd, const VirtualDriveCreateResult& r) {
  zvoutput::PrintCommandResult(cmd, Error(), "DG{}/VD{}", r.DgId, r.VdId);
}

// Parses the group id and the optional size, and calls the service only when both are acceptable.
// An argument error is printed by Fail and ends the command at once.
Error CreateVirtualDriveRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::MinArgs(args, 1); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  auto dg = ParseInt(args[0], 32);
  if (dg.err) {
    return Fail(cmd,
                zvoutput::SyntaxError("Specified DG ID incorrect format: {}", dg.err.message()));
  }
  zvapi::VirtualDriveCreateRequest request;
  request.set_dg_id(int32_t(dg.value));
  // The request carries either all_size or a size, never both: "0" alone asks for all the free
  // space of DG0, "0 500GB" for the parsed number of bytes.
  if (args.size() == 1) {
    request.set_all_size(true);
  } else {
    auto size = ParseByteSize(args[1]);
    if (size.err) {
      return Fail(cmd, zvoutput::SyntaxError("Specified VD size in incorrect format: {}",
                                             size.err.message()));
    }
    // Zero is well-formed text and passes the parser, so it needs a test of its own; it is
    // answered with kCodeRefused rather than as a syntax error.
    if (size.value == 0) {
      return Fail(cmd, Error::Status(zvoutput::kCodeRefused, "Can not create zero size VD"));
    }
    request.set_size(size.value);
  }
  request.set_force_clean(cmd.GetBool("force-clean"));
  zvapi::VirtualDriveCreateReply reply;
  Error err = CallService(&zvapi::ZolvaAPI::StubInterface::VirtualDriveCreate, request, &reply);
  if (err) return Fail(cmd, err);
  // The group id shown is the one from the command line; only the virtual drive's id is taken from
  // the reply.
  zvoutput::OutputCommandResult(
      cmd, Error(), VirtualDriveCreateResult{uint32_t(dg.value), uint32_t(reply.vd_id())},
      PrintVirtualDriveCreateResult);
  return Error();
}

}  // namespace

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
  cmd->run = CreateVirtualDriveRun;
  // The existing drive-group ids; nothing to offer for the size.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    Completion answer;
    answer.directive = kCompNoFileComp;
    // The earlier arguments decide what is being typed: with none it is the group id, after that
    // the size.
    if (args.empty()) {
      answer.candidates = common::GetAllMatchedPrefix(client::GetExistDGIDs(), typed);
    } else {
      // The single empty candidate gives the shells nothing to show, since the scripts skip empty
      // lines, and the directive keeps them from offering file names instead.
      answer.candidates = {""};
    }
    return answer;
  };
  return cmd;
}

}  // namespace zolvactl::cmd
