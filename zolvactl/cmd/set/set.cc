// The group `set` and its `consistency_check`: schedule, policy and excluded
// drive groups of the consistency checks.
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"
#include "zolvactl/cmd/set/cc_words.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {
namespace {

// Picks the setting by the first word, builds the request for it and makes one service call. Bad
// words return before any call is made, so a refused command changes nothing in the service.
Error SetConsistencyCheckRun(cli::Command& cmd, const cli::Args& args) {
  // MinArgs returns a message, empty when the count is fine. With two arguments assured, args[0]
  // and args[1] can be read below; stricter counts are left to the parsers.
  if (auto msg = common::MinArgs(args, 2); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  zvapi::Void reply;
  Error err;
  if (args[0] == "schedule_mode") {
    // The whole list is passed on, setting word included, because the parser expects the mode at
    // index 1 and the date and hour at 2 and 3.
    auto mode = parseScheduledMode(args);
    if (mode.err) return Fail(cmd, mode.err);
    zvapi::CCSetScheduleModeRequest request;
    request.set_mode(mode.mode);
    // For off and continuously this is 0, as those modes take no start time; timed modes carry the
    // local start in seconds.
    request.set_base_epoch(uint64_t(mode.base_epoch));
    err = CallService(&zvapi::ZolvaAPI::StubInterface::CCSetScheduleMode, request, &reply);
  } else if (args[0] == "policy") {
    auto policy = parsePolicy(args);
    if (policy.err) return Fail(cmd, policy.err);
    zvapi::CCSetPolicyRequest request;
    request.set_policy(policy.policy);
    err = CallService(&zvapi::ZolvaAPI::StubInterface::CCSetPolicy, request, &reply);
  } else if (args[0] == "excluded_dgs") {
    zvapi::CCSetExcludedDGsRequest request;
    // "none" standing alone skips the parsing and sends a request without ids, which is how the
    // exclusion list is emptied. With further arguments, as in "none 1", the word goes to the id
    // parser like any other.
    if (!(args.size() == 2 && args[1] == "none")) {
      // The copy starts at the second argument, so the setting word is not parsed as an id.
      auto ids = common::ExpandRangeIdListArgs(cli::Args(args.begin() + 1, args.end()), 0, 3);
      if (ids.err) return Fail(cmd, ids.err);
      for (uint32_t id : ids.ids) request.add_dg_ids(id);
    }
    err = CallService(&zvapi::ZolvaAPI::StubInterface::CCSetExcludedDGs, request, &reply);
  } else {
    return Fail(cmd, zvoutput::SyntaxError("Unknown consistency check config: {}", args[0]));
  }
  // The three branches meet here with the outcome of their call, so success passes through Fail as
  // well as failure.
  return Fail(cmd, err);
}

// The words in valid_args and in the usage repeat those that the run function compares against; a
// new setting has to be added in each place.
std::unique_ptr<cli::Command> NewSetConsistencyCheckCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "consistency_check <schedule_mode|policy|excluded_dgs>",
      .aliases = {"cc"},
      .short_text = "Set consistency check config value",
      .long_text = "Set consistency check config value",
      .example = "  # Set the schedule_mode of consistency check to daily starting from "
                 "yyyy/mm/dd hh\n"
                 "    zolvactl set consistency_check schedule_mode daily 2022/05/01 13\n\n"
                 "  # Set the policy of consistency check to stop_on_error\n"
                 "    zolvactl set consistency_check policy stop_on_error\n\n"
                 "  # Excluded DG0, DG1 from consistency check\n"
                 "    zolvactl set consistency_check excluded_dgs 0 1\n\n"
                 "  Schedule Modes:\n"
                 "\t- off\n\t- continuously\n\t- hourly\n\t- daily\n\t- weekly\n\t- monthly\n\n"
                 "  Policies:\n"
                 "\t- stop_on_error\n\t- auto_fix",
      .valid_args = {"schedule_mode", "policy", "excluded_dgs"},
  });
  cmd->run = SetConsistencyCheckRun;
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewSetCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "set",
      .short_text = "Set the config value of a component",
      .long_text = "Set the config value of a component.",
      .example = "\n  # Set the schedule_mode of consistency check to daily starting from "
                 "2022/05/05 12:00\n"
                 "    zolvactl set consistency_check schedule_mode daily 2022/05/05 12",
  });
  // Set on the group so that it covers the subcommand too: the service and output format checks
  // come before the run function and its service call.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewSetConsistencyCheckCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
