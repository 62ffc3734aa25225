// replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/id_completion.h"
#include "zolvactl/cmd/replace/replace.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/numbers.h"

namespace zolvactl::cmd {
namespace {

// Accepted beginnings of the new device argument. /dev/nvme1 passes by the first entry, while a
// bare nvme1 matches none and is refused before the service is called.
const std::vector<std::string> kNewDevicePrefixes = {"/dev/nvme", "/dev/sd", "zolva.blk:", "t10.",
                                                     "naa.",      "nqn.",    "uuid.",      "eui."};

// Checks the argument count, the old ID and the new device's form in that order, so a badly formed
// command sends no request.
Error ReplacePhysicalDriveRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::ExactArgs(args, 2); !msg.empty()) {
    // The message goes in as an argument, not as the format string, so braces in it are printed as
    // they are.
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  auto old_pd = ParseInt(args[0], 32);
  if (old_pd.err) {
    return Fail(
        cmd, zvoutput::SyntaxError("Specified incorrect PD ID format: {}", old_pd.err.message()));
  }
  if (auto msg = common::CheckValidPrefix(kNewDevicePrefixes, {args[1]}); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  zvapi::PhysicalDriveReplaceRequest request;
  request.set_old_pd(int32_t(old_pd.value));
  request.set_new_dev_id(args[1]);
  zvapi::PhysicalDriveReplaceReply reply;
  // Fail receives the outcome of the call even when it is no error, so this one return serves
  // success and failure.
  return Fail(cmd,
              CallService(&zvapi::ZolvaAPI::StubInterface::PhysicalDriveReplace, request, &reply));
}

}  // namespace

std::unique_ptr<cli::Command> NewReplacePhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>",
      .aliases = {"pd"},
      .short_text = "Replace a physical drive",
      .long_text = "Replace a physical drive",
      .example = "  # Replace PD0 with /dev/nvme1\n"
                 "    zolvactl replace physical_drive 0 /dev/nvme1\n",
  });
  cmd->run = ReplacePhysicalDriveRun;
  // The ID lookup is passed as a function, so building the command does not query anything.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    return CompleteFirstId(client::GetExistPDIDs, args, typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
