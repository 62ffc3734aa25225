// describe config <config_name>: the LED configuration or the SED key list.
#include "zolvactl/cmd/describe/describe.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDescribeConfigCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "config <config_name>",
      .aliases = {"conf"},
      .short_text = "Describe config information",
      .long_text = "Describe config information",
      .example = "  # Describe LED config\n"
                 "    zolvactl describe config led\n\n"
                 "  # Describe SED key\n"
                 "    zolvactl describe config sed",
      .valid_args = {"led", "sed"},
  });
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
