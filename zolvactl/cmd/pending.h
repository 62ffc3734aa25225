// The run step of a command whose work is not built yet: it prints the failed
// result line "... failed: not implemented yet" and fails with status 12, so
// a script never mistakes it for success.
#pragma once

#include "zolvactl/cli/command.h"

namespace zolvactl::cmd {

Error NotImplementedYet(cli::Command& cmd, const cli::Args& args);

}  // namespace zolvactl::cmd
