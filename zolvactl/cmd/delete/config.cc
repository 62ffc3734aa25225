// delete config <config_name>: the LED configuration, one SED key or all of them.
#include "zolvactl/cmd/delete/delete.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDeleteConfigCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "config <config_name>",
      .aliases = {"conf"},
      .short_text = "Delete a global config",
      .long_text = "Delete a global config",
      .example = "  # Delete the SED key of one drive\n"
                 "    zolvactl delete config sed <GUID>\n\n"
                 "  # Delete all SED keys\n"
                 "    zolvactl delete config sed all",
  });
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
