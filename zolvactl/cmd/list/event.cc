// list event: the service's event log as text lines, oldest first.
#include "zolvactl/cmd/list/list.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewListEventCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "event",
      .aliases = {"ev"},
      .short_text = "List events",
      .long_text = "List events",
      .example = "  # List the events of November 2023\n"
                 "    zolvactl list event --start-time=\"2023-11-01 00:00:00\" "
                 "--end-time=\"2023-11-30 00:00:00\"\n\n"
                 "  # List warnings and more severe events\n"
                 "    zolvactl list event -s WARN",
  });
  cmd->flags().String("severity", 's', "",
                      "Filter events by severity, severity levels: Fatal, Critical, Warning, Info");
  cmd->flags().String("start-time", 0, "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  cmd->flags().String("end-time", 0, "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  cmd->flags().String("output", 'o', "", "Output to a file");
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
