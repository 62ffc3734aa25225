#include "zolvactl/cmd/root/root.h"

#include <fmt/format.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "zolvactl/client/client.h"
#include "zolvactl/cmd/edit/sed_key_file.h"
#include "zolvactl/cmd/groups.h"
#include "zolvactl/log/zvlog.h"
#include "zolvactl/output/result.h"
#include "zolvactl/utils/settings.h"
#include "zolvactl/utils/text.h"
#include "zolvactl_build_info.h"

namespace zolvactl::cmd {

const char* const BuildMode = ZOLVACTL_BUILD_MODE;
const char* const BuildVersion = ZOLVACTL_BUILD_VERSION;

namespace {

const char* const kRootLong =
    "Welcome to Quorvantine Management Tool\n"
    "Example of creating a RAID5 virtual drive from 3 NVMe drive:\n\n"
    "  # Create physical drives from each NVMe drive:\n"
    "    zolvactl icreate pd\n\n"
    "  # Create a RAID5 drive group:\n"
    "    zolvactl create dg RAID5 0-2\n\n"
    "  # Create virtual drive on drive group:\n"
    "    zolvactl create vd 0\n\n"
    "  # List virtual drive information to find the corresponding device path:\n"
    "    zolvactl list vd\n";

std::vector<std::string>& process_args() {
  static std::vector<std::string> args{"zolvactl"};
  return args;
}

}  // namespace

void SetProcessArgs(std::vector<std::string> args) {
  process_args() = std::move(args);
}

std::unique_ptr<cli::Command> NewRootCmd() {
  auto root = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "zolvactl",
      .long_text = kRootLong,
  });
  auto& format =
      root->persistent_flags().String("format", 0, "default", "output format <default|json>");
  root->persistent_flags().Bool("verbosity", 0, false, "output verbosity");
  root->persistent_flags().Int32("daemon-port", 0, 50056, "ZOLVA Daemon Port");
  format.OnChange([](const cli::Flag& f) { settings::Set("format", f.string_value()); });
  root->persistent_pre_run = RootPreRun;
  root->run = RootRun;
  root->flag_error_handler = FlagParseError;

  root->Add(NewCreateCmd());
  root->Add(NewICreateCmd());
  root->Add(NewListCmd());
  root->Add(NewVersionCmd());
  root->Add(NewDescribeCmd());
  root->Add(NewDeleteCmd());
  root->Add(NewEditCmd());
  root->Add(NewReplaceCmd());
  root->Add(NewCompletionCmd());
  root->Add(NewUpdateCmd());
  root->Add(NewRestoreCmd());
  root->Add(NewSetCmd());
  root->Add(NewStartCmd());
  root->Add(NewStopCmd());
  root->Add(NewCompleteRequestCmd());
  return root;
}

bool CheckFirstArg(cli::Command& root, const std::vector<std::string>& args) {
  if (args.empty()) return true;
  if (root.FindChild(args[0])) return true;
  fmt::print(stdout, "Unknown command {}\n", args[0]);
  if (args[0].size() > 1 && args[0][0] == '-') {
    fmt::print(stdout, "Flags come after the command: zolvactl <command> {}\n", args[0]);
  }
  std::fflush(stdout);
  fmt::print(stderr, "{}", root.UsageString());
  return false;
}

bool IsRootHelpRequest(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help");
}

Error CheckUtf8Args(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (!ValidUtf8(args[i])) {
      return zvoutput::SyntaxError("Argument {} is not valid UTF-8: {}", i + 1,
                                   EscapeInvalidUtf8(args[i]));
    }
  }
  return Error();
}

int ExecuteStatus(cli::Command& root, const std::vector<std::string>& args) {
  // Text the service is sent must be UTF-8 (protobuf would send it and the service refuse it
  // with a decoding error): refused here, before anything else, naming the argument.
  if (Error err = CheckUtf8Args(args)) {
    cli::Found found = cli::FindCommand(root, args);
    cli::Command* cmd = found.command;
    // Only the flags are read (`--format json` asks for the envelope); nothing runs. A flag
    // whose value is the text refused stops the parse: the format is then looked up by hand.
    if (!cli::ParseFlags(*cmd, found.rest).ok) {
      for (size_t i = 0; i < found.rest.size(); ++i) {
        const std::string& a = found.rest[i];
        if (a == "--format" && i + 1 < found.rest.size())
          settings::Set("format", found.rest[i + 1]);
        if (a.rfind("--format=", 0) == 0) settings::Set("format", a.substr(9));
      }
    }
    zvoutput::OutputCommandResult(*cmd, err);
    std::fflush(stdout);
    fmt::print(stderr, "{}", cmd->UsageString());
    return int(zvoutput::kCodeSyntax);
  }
  cli::RunOutcome outcome = cli::ExecuteTree(root, args);
  auto [code, message] = zvoutput::ExtractCodeMessage(outcome.err);
  if (outcome.err) spdlog::debug("{}: {}", outcome.command->CommandPath(), message);
  if (!outcome.help_shown) zvoutput::OutputFailureEnvelope(*outcome.command, outcome.err);
  if (code == zvoutput::kCodeSyntax && !outcome.help_shown) {
    std::fflush(stdout);
    fmt::print(stderr, "{}", outcome.command->UsageString());
  }
  return int(code);
}

void Execute(cli::Command& root, const std::vector<std::string>& process_args) {
  SetProcessArgs(process_args);
  std::vector<std::string> args(process_args.begin() + (process_args.empty() ? 0 : 1),
                                process_args.end());
  int status = 0;
  std::string output_failure;  // why standard output could not be written, when it could not
  if (IsRootHelpRequest(args)) {
    fmt::print(stdout, "{}", root.HelpString());
  } else {
    // A refused first argument is a syntax error: status 3 with the texts above.
    // The output may not be writable (a full disk, /dev/full): the printing functions throw
    // then, and the run ends with the reason instead of an abort.
    try {
      status = CheckFirstArg(root, args) ? ExecuteStatus(root, args) : int(zvoutput::kCodeSyntax);
    } catch (const std::system_error& e) {
      output_failure = e.code().message();
    }
  }
  zvlog::Free();
  // What is still buffered is written now; a failure here is a failed output too.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (output_failure.empty()) output_failure = std::strerror(errno != 0 ? errno : EIO);
  }
  if (!output_failure.empty()) {
    fmt::print(stderr, "Failed to write the output: {}\n", output_failure);
    if (status == 0) status = int(zvoutput::kCodeGeneral);
  }
  std::fflush(stderr);
  // 1001 is seen as 233 by the parent (8-bit statuses).
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's status for a run with reports is set at exit, and gRPC's threads must not
  // run on while the statics are destroyed: gRPC is shut down (its threads joined), then exit.
  client::Close();
  std::exit(status);
#else
  // The run ends at once: what it wrote is flushed above, and the connection and gRPC's threads
  // end with the process. Closing the channel would shut gRPC down first, waking and joining
  // each of its threads one by one, a measurable part of a short run; the static
  // destructors have nothing to write. The leak check of the sanitizer build runs here, as it
  // would at exit (the channel is still held, so nothing of it counts as leaked).
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
#endif
}

Error FlagParseError(cli::Command& cmd, const cli::FlagError& error) {
  std::string text = error.message;
  if (error.bad_number) {
    // For a number flag of the command itself, keep the parser's sentence
    // without the number parser's detail; an inherited flag keeps the whole text.
    auto local = cmd.LocalFlags();
    if (std::find(local.begin(), local.end(), error.flag) != local.end()) {
      text = text.substr(0, text.find(':'));
    }
  }
  Error err = Error::Status(zvoutput::kCodeSyntax, text);
  zvoutput::OutputCommandResult(cmd, err);
  return err;
}

Error RootPreRun(cli::Command& cmd, const cli::Args& args) {
  if (cmd.GetBool("verbosity")) {
    zvlog::SetConsoleLevel(spdlog::level::debug);
    zvlog::SetFileLevel(spdlog::level::debug);
  } else {
    zvlog::SetConsoleLevel(spdlog::level::info);
    zvlog::SetFileLevel(std::string(BuildMode) == "debug" ? spdlog::level::debug
                                                          : spdlog::level::info);
  }
  // A key typed on the command line of `edit config sed` is not written to the log. The
  // completion scripts are made at every login, also where there is no machine to log into:
  // that run writes no line, as the scripts' completion requests write none.
  const bool edit_config = cmd.parent() && cmd.parent()->name() == "edit" && cmd.name() == "config";
  const bool completion = cmd.parent() && !cmd.parent()->parent() && cmd.name() == "completion";
  if (!completion) {
    zvlog::FileInfof(
        "{}", Join(edit_config ? MaskSedKeyArguments(process_args(), args) : process_args(), " "));
  }
  if (client::SetPort(cmd.GetInt32("daemon-port"))) {
    zvoutput::PrintCommandResultName(cmd, zvoutput::GeneralError("Invalid ZOLVA daemon port"), "");
    zvlog::Free();
    std::fflush(stdout);
    std::exit(1);
  }
  return Error();
}

Error RootRun(cli::Command& cmd, const cli::Args& args) {
  if (args.empty()) {
    fmt::print(stdout, "{}", cmd.HelpString());
    std::fflush(stdout);
  }
  return Error();
}

Error ServiceCheckError() {
  switch (client::LastServiceProblem()) {
    case client::ServiceProblem::kPortHeldByOther:
      return zvoutput::GeneralError("Port {} is held by another program, not the ZOLVA service",
                                    client::Port().substr(1));
    case client::ServiceProblem::kNoRights:
      return Error::Status(uint32_t(grpc::StatusCode::PERMISSION_DENIED),
                           "Administrator rights required");
    default:
      return zvoutput::GeneralError("ZOLVA service is not running");
  }
}

Error CommonCheck(cli::Command& cmd, const cli::Args& args) {
  // The dial follows the pre-run: its check needs only the port, and runs beside the pre-run's
  // log line and gRPC's start.
  client::BeginServiceCheck(cmd.GetInt32("daemon-port"));
  if (Error err = RootPreRun(cmd, args)) return err;
  if (!client::CheckZolvaServer()) {
    Error err = ServiceCheckError();
    zvoutput::OutputCommandResult(cmd, err);
    return err;
  }
  std::string format = settings::GetString("format", "default");
  if (format == "json" || format == "default") return Error();
  Error err = zvoutput::GeneralError("output format '{}' not supported", format);
  zvoutput::OutputCommandResult(cmd, err);
  return err;
}

}  // namespace zolvactl::cmd
