// Running a command line with its standard output captured.
#pragma once

#include <cstdint>
#include <string>

#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// Starts the command line with its standard output on a pipe, reads the pipe in chunks of 64
// bytes until the child closes it (each chunk kept up to its first NUL byte), then waits for the
// child to end. The exit code is not looked at (callers that act on the command's success use
// os_exec_status). 0, or -40 when the pipe or the process cannot be created.
ErrnoResult os_exec(const std::string& command_line, std::string& output);

// The same run, and the child's exit code in exit_code (set only when the result is 0). A
// child whose exit code cannot be read counts as failed: "os_exec exit code unavailable ({})"
// (the Windows error) at error level and -40.
ErrnoResult os_exec_status(const std::string& command_line, std::string& output,
                           uint32_t& exit_code);

}  // namespace zolva
