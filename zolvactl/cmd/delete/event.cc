// delete event: events before a date, or all but the newest entries.
#include "zolvactl/cmd/delete/delete.h"
#include "zolvactl/cmd/pending.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewDeleteEventCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "event",
      .aliases = {"ev"},
      .short_text = "Delete event entries",
      .long_text = "Delete event entries",
      .example = "  # Keep the latest 1000 entries\n"
                 "    zolvactl delete event -e 1000\n\n"
                 "  # Delete the entries older than 2022/05/20\n"
                 "    zolvactl delete event -d 2022/05/20\n\n"
                 "  # Delete all events\n"
                 "    zolvactl delete event -e 0",
  });
  cmd->flags().String("date", 'd', "", "Delete event entries before the date.");
  cmd->flags().Int32("entries", 'e', -1, "Keep the latest number of entries.");
  cmd->run = NotImplementedYet;
  return cmd;
}

}  // namespace zolvactl::cmd
