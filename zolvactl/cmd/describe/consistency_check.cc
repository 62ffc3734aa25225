// describe consistency_check: schedule, policy, excluded drive groups and the running check.
#include "zolvactl/cmd/describe/describe.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDescribeConsistencyCheckCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "consistency_check",
      .aliases = {"cc"},
      .short_text = "Describe consistency check information",
      .long_text = "Describe consistency check information",
      .example = "  # Describe the consistency check\n"
                 "    zolvactl describe cc",
  });
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
