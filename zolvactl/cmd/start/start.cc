// The group `start` and its `consistency_check manual_task`.
#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/pending.h"
#include "zolvactl/cmd/root/root.h"

namespace zolvactl::cmd {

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
  cmd->flags().String("policy", 'p', "", "Specify CC policy");
  cmd->run = NotImplementedYet;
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
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewStartConsistencyCheckCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
