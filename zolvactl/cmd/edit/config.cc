// edit config sed <NQN/WWID> | edit config sed file <filename>
#include "zolvactl/cmd/edit/edit.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewEditConfigCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "config <config_name> <value>",
      .aliases = {"conf"},
      .short_text = "Edit a global config",
      .long_text = "Edit a global config",
      .example = "  # Add single SED key for <NQN/WWID>\n"
                 "    zolvactl edit config sed <NQN/WWID>\n\n"
                 "  # Import batched SED NQN/WWID,KEY from file\n"
                 "    zolvactl edit config sed file <filename>\n"
                 "    file content format:\n"
                 "    <NQN1/WWID1>, <KEY1>\n"
                 "    <NQN1/WWID1>, <KEY2>\n"
                 "    ...\n"
                 "    <NQNn/WWIDn>, <KEYn>",
  });
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
