// The group `start` and its `consistency_check manual_task`.
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"
#include "zolvactl/cmd/set/cc_words.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {
namespace {

// Needs "manual_task" first and takes the remaining arguments as drive group ids. Ids and policy
// are both checked before the request is built, so a mistake in either starts no task.
Error StartConsistencyCheckRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::MinArgs(args, 1); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  if (args[0] != "manual_task")
    return Fail(cmd, zvoutput::SyntaxError("only manual_task supported"));
  // Skips the task word; for "manual_task 2 3" the parser gets "2" and "3".
  auto ids = common::ExpandRangeIdListArgs(cli::Args(args.begin() + 1, args.end()), 0, 3);
  // The parser's message is wrapped in a new syntax error with a prefix, whereas the excluded_dgs
  // setting passes the parser's error on unchanged.
  if (ids.err) return Fail(cmd, zvoutput::SyntaxError("Invalid DG IDs: {}", ids.err.message()));
  // This picks the overload for a bare word, which takes the flag's empty default as CCP_NONE, so
  // leaving out the flag is no error.
  auto policy = parsePolicy(cmd.GetString("policy"));
  if (policy.err) return Fail(cmd, policy.err);
  zvapi::CCStartManualTaskRequest request;
  for (uint32_t id : ids.ids) request.add_dg_ids(id);
  request.set_policy(policy.policy);
  zvapi::Void reply;
  return Fail(cmd,
              CallService(&zvapi::ZolvaAPI::StubInterface::CCStartManualTask, request, &reply));
}

}  // namespace

std::unique_ptr<cli::Command> NewStartConsistencyCheckCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "consistency_check manual_task",
      .aliases = {"cc"},
      .short_text = "Start consistency check manually",
      .long_text = "Start consistency check manually",
      .example = "  # Start CC on DGs 2,3 with policy auto_fix\n"
                 "    zolvactl start consistency_check manual_task -p auto_fix 2 3\n\n"
                 "  Policies:\n"
                 "\t- stop_on_error\n\t- auto_fix",
      .valid_args = {"manual_task"},
  });
  // The default must stay a word that parsePolicy accepts, because the run function parses the
  // flag whether or not it was given.
  cmd->flags().String("policy", 'p', "", "Specify CC policy");
  cmd->run = StartConsistencyCheckRun;
  return cmd;
}

std::unique_ptr<cli::Command> NewStartCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "start",
      .short_text = "Start a task of a component",
      .long_text = "Start a task of a component.",
      .example = "\n  # Start a manual consistency check\n"
                 "    zolvactl start consistency_check manual_task",
  });
  // Runs ahead of the subcommand, so no task is requested when the service check or the output
  // format check fails.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewStartConsistencyCheckCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
