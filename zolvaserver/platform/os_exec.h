// Running a command line with its standard output captured.
#pragma once

#include <string>

namespace zolva {

// Starts the command line with its standard output on a pipe, reads the pipe in chunks of 64
// bytes until the child closes it (each chunk kept up to its first NUL byte), then waits for the
// child to end. The exit code is not looked at. 0, or -40 when the pipe or the process cannot be
// created.
int os_exec(const std::string& command_line, std::string& output);

}  // namespace zolva
