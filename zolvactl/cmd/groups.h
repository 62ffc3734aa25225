// The command groups of the root, one constructor per group folder; the root
// adds them in this order.
#pragma once

#include <memory>

#include "zolvactl/cli/command.h"

namespace zolvactl::cmd {

std::unique_ptr<cli::Command> NewCreateCmd();      // cmd/create
std::unique_ptr<cli::Command> NewICreateCmd();     // cmd/icreate
std::unique_ptr<cli::Command> NewListCmd();        // cmd/list
std::unique_ptr<cli::Command> NewVersionCmd();     // cmd/version
std::unique_ptr<cli::Command> NewDescribeCmd();    // cmd/describe
std::unique_ptr<cli::Command> NewDeleteCmd();      // cmd/delete
std::unique_ptr<cli::Command> NewEditCmd();        // cmd/edit
std::unique_ptr<cli::Command> NewReplaceCmd();     // cmd/replace
std::unique_ptr<cli::Command> NewCompletionCmd();  // cmd/completion
std::unique_ptr<cli::Command> NewUpdateCmd();      // cmd/update
std::unique_ptr<cli::Command> NewRestoreCmd();     // cmd/restore
std::unique_ptr<cli::Command> NewSetCmd();         // cmd/set
std::unique_ptr<cli::Command> NewStartCmd();       // cmd/start
std::unique_ptr<cli::Command> NewStopCmd();        // cmd/stop
// The hidden completion request of the scripts (cmd/completion).
std::unique_ptr<cli::Command> NewCompleteRequestCmd();

}  // namespace zolvactl::cmd
