// The group `stop` and its `consistency_check current_task`.
#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/pending.h"
#include "zolvactl/cmd/root/root.h"

namespace zolvactl::cmd {
namespace {

std::unique_ptr<cli::Command> NewStopConsistencyCheckCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "consistency_check current_task",
      .aliases = {"cc"},
      .short_text = "Stop current consistency check task",
      .long_text = "Stop current consistency check task",
      .example = "  # Stop current CC task\n"
                 "     zolvactl stop consistency_check current_task",
  });
  cmd->run = NotImplementedYet;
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
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewStopConsistencyCheckCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
