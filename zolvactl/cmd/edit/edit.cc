/*
 * Assembles the `edit` command as a parent node: it holds the help text and the alias `e`, sets no
 * run function of its own, and leaves the editing to three subcommands. Each subcommand comes from
 * its own constructor, and the parent takes over the returned object through `Add`. The check is
 * hooked at this level.
 */
#include "zolvactl/cmd/edit/edit.h"

#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewEditCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "edit",
      .aliases = {"e"},
      .short_text = "Edit a ZOLVA component settings",
      .long_text = "Edit a ZOLVA component setting.",
      .example = "  # Adjust DG0 rebuild speed to high (value options: [low|normal|high])\n"
                 "    zolvactl edit dg 0 rebuild_speed high\n\n"
                 "  # Manually mark PD0 state to offline\n"
                 "    zolvactl edit pd 0 marker offline\n\n"
                 "  # Manually mark PD0 a bad drive\n"
                 "    zolvactl edit pd 0 marker bad\n\n"
                 "  # Set PD0 as a global hostspare\n"
                 "    zolvactl edit pd 0 hotspare global\n\n"
                 "  # Set PD0 as the hotspare for DG0 and DG1\n"
                 "    zolvactl edit pd 0 hotspare 0,1\n\n"
                 "  # Import LED config\n"
                 "    zolvactl edit config led led.yaml",
  });
  // Set here on the group; the constructor for physical drives sets no check of its own.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewEditDriveGroupCmd());
  cmd->Add(NewEditPhysicalDriveCmd());
  cmd->Add(NewEditConfigCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
