/*
 * Prints the unimplemented error as the command's result and returns that same error, so output
 * and status agree.
 */
#include "zolvactl/cmd/pending.h"

#include "zolvactl/output/result.h"

namespace zolvactl::cmd {

Error NotImplementedYet(cli::Command& cmd, const cli::Args&) {
  Error err = Error::Status(zvoutput::kCodeUnimplemented, "not implemented yet");
  zvoutput::OutputCommandResult(cmd, err);
  return err;
}

}  // namespace zolvactl::cmd
