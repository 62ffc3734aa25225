// The group `stop` and its `consistency_check current_task`.
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {
namespace {

// Accepts exactly one argument, the fixed word "current_task", and then asks the service to stop
// what is running. The request names no task, so the choice of what to stop lies with the service.
Error StopConsistencyCheckRun(cli::Command& cmd, const cli::Args& args) {
  // The exact count makes args[0] valid below and also refuses extra words, such as ids after
  // "current_task".
  if (auto msg = common::ExactArgs(args, 1); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  if (args[0] != "current_task") {
    return Fail(cmd, zvoutput::SyntaxError("Unknown task: {} (Expects: current_task)", args[0]));
  }
  zvapi::Void reply;
  // Nothing has to be passed, so an empty message serves as the request; the call's outcome
  // becomes the command's result.
  return Fail(
      cmd, CallService(&zvapi::ZolvaAPI::StubInterface::CCStopCurrentTask, zvapi::Void(), &reply));
}

std::unique_ptr<cli::Command> NewStopConsistencyCheckCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "consistency_check current_task",
      .aliases = {"cc"},
      .short_text = "Stop current consistency check task",
      .long_text = "Stop current consistency check task",
      .example = "  # Stop current CC task\n"
                 "     zolvactl stop consistency_check current_task",
  });
  cmd->run = StopConsistencyCheckRun;
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewStopCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "stop",
      .short_text = "Stop the current task of a component",
      .long_text = "Stop the current task of a component.",
      .example = "\n  # Stop the current consistency check task\n"
                 "    zolvactl stop consistency_check current_task",
  });
  // Placed on the group, so the service and format checks run before the subcommand sends its stop
  // request.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewStopConsistencyCheckCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
