// Running other programs and looking at the running processes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zolvactl/utils/error.h"

namespace zolvactl {

struct ProgramOutput {
  std::string output;   // what the program wrote (see OutputStreams)
  int exit_status = 0;  // the status it ended with; -1 when a signal ended it
  Error err;            // set when it could not be run or did not end with status 0
};

enum class OutputStreams {
  kStdoutOnly,  // standard error goes to the null device
  kCombined,    // standard output and standard error together, in order
};

// Runs argv[0] (looked up on PATH when it has no "/") with the rest as its
// arguments, standard input from the null device, and waits for it. The error
// texts are "<program>: <reason>" when it cannot be run and "exit status N"
// (or "signal: N") when it ends with a failure.
ProgramOutput RunProgram(const std::vector<std::string>& argv, OutputStreams streams);

// The executable names (/proc/PID/comm) of the running processes; none when
// the process list cannot be read.
std::optional<std::vector<std::string>> RunningProcessNames();

}  // namespace zolvactl
