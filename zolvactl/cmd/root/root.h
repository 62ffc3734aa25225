// The spine of the tool: the root command with its global flags, the check of
// the first argument, the run of the tree and the exit status, the rewriting
// of flag errors, and the service check that the command groups install.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zolvactl/cli/command.h"

namespace zolvactl::cmd {

// "release" in shipped builds; "debug" raises the file log to debug level.
extern const char* const BuildMode;
// The build version text ("1.0.0-12.g3f2a9c1.000").
extern const char* const BuildVersion;

// The whole tree: the root and every command group in the order of the table.
std::unique_ptr<cli::Command> NewRootCmd();

// Whether the first argument names a command of the root (no argument counts
// as yes). Otherwise writes "Unknown command <arg>\n" to standard output (for a
// flag, a second line saying that flags come after the command) and the root's
// usage to standard error.
bool CheckFirstArg(cli::Command& root, const std::vector<std::string>& args);

// Whether the first argument asks for the root's help: "--help", "-h" or
// "help" (the root's usage advertises them).
bool IsRootHelpRequest(const std::vector<std::string>& args);

// A syntax error naming the first argument (from 1, after the program) that is not valid
// UTF-8, with its invalid bytes written as \xNN; none when all are.
Error CheckUtf8Args(const std::vector<std::string>& args);

// Runs the tree and returns the exit status: the error's code (2 when it
// carries none); for code 3 the failed command's usage is printed unless its
// help has just been shown.
int ExecuteStatus(cli::Command& root, const std::vector<std::string>& args);

// The program entry after the loggers are built: the first-argument check,
// then the run; flushes the log and the output and ends the process with the status at once
// (no at-exit work: gRPC's threads end with the process; ThreadSanitizer builds shut gRPC down
// and exit normally).
[[noreturn]] void Execute(cli::Command& root, const std::vector<std::string>& process_args);

// The flag-error handler of the whole tree: prints the failed result line and
// returns a syntax error with the same text.
Error FlagParseError(cli::Command& cmd, const cli::FlagError& error);

// Root steps. The pre-run sets the log levels, logs the whole command line and
// sets the port (ending the process with status 1 for a bad port).
Error RootPreRun(cli::Command& cmd, const cli::Args& args);
Error RootRun(cli::Command& cmd, const cli::Args& args);

// The result line's error when the service check fails: 9 "ZOLVA service is not running",
// 9 when the port is held by another program, 7 when the tool may not tell who listens.
Error ServiceCheckError();

// The persistent pre-run of the command groups: the root's pre-run, then the
// service check (status 9 "ZOLVA service is not running") and the output
// format check (status 9 "output format '%s' not supported").
Error CommonCheck(cli::Command& cmd, const cli::Args& args);

// The process arguments, program first, as the pre-run logs them.
void SetProcessArgs(std::vector<std::string> args);

}  // namespace zolvactl::cmd
