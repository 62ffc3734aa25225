// `completion [bash|zsh|fish]` and the hidden completion request.
#include <fmt/format.h>

#include <algorithm>

#include "zolvactl/cli/complete.h"
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/completion/scripts.h"
#include "zolvactl/cmd/groups.h"
#include "zolvactl/output/errors.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cmd {
namespace {

const char* const kCompletionLong =
    "Generate the shell-completion script of zolvactl for bash, zsh or fish.\n"
    "The script completes commands, sub-commands, flags and the ids and device\n"
    "paths the running service knows.\n\n"
    "Bash:\n"
    "  # Load completions in the current shell:\n"
    "  $ source <(zolvactl completion bash)\n"
    "  # Load them in every new shell (once, as root):\n"
    "  $ zolvactl completion bash > /etc/bash_completion.d/zolvactl\n\n"
    "Zsh:\n"
    "  # Completion must be enabled first (once):\n"
    "  $ echo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
    "  # Load completions in the current shell:\n"
    "  $ source <(zolvactl completion zsh)\n"
    "  # Load them in every new shell (once), then start a new shell:\n"
    "  $ zolvactl completion zsh > \"${fpath[1]}/_zolvactl\"\n\n"
    "Fish:\n"
    "  # Load completions in the current shell:\n"
    "  $ zolvactl completion fish | source\n"
    "  # Load them in every new shell (once):\n"
    "  $ zolvactl completion fish > ~/.config/fish/completions/zolvactl.fish\n";

// Exactly one of the declared shells; the error carries no status code (exit status 2) and
// prints no result line: no shell at all, or one without a script, says which shells there are.
Error one_shell(cli::Command& cmd, const cli::Args& args) {
  // With no arguments the line on stderr names the shells, because a plain error gets no result
  // line; the returned message is the shorter one, without the list.
  if (args.empty()) {
    fmt::print(stderr, "\"{}\" needs a shell: the shells are {}\n", cmd.CommandPath(),
               Join(cmd.def().valid_args, ", "));
    return Error::Plain(fmt::format("\"{}\" needs a shell", cmd.CommandPath()));
  }
  if (args.size() != 1) {
    return Error::Plain(fmt::format("accepts 1 arg(s), received {}", args.size()));
  }
  // The shells come from the command's valid_args, so the check and the list in the messages
  // cannot drift apart. The comparison is exact: "Bash" is refused.
  const auto& shells = cmd.def().valid_args;
  if (std::find(shells.begin(), shells.end(), args[0]) == shells.end()) {
    // Validator errors print no result line: the one line says which shells there are.
    Error err = Error::Plain(fmt::format("invalid argument \"{}\" for \"{}\": the shells are {}",
                                         args[0], cmd.CommandPath(), Join(shells, ", ")));
    fmt::print(stderr, "{}\n", err.message());
    return err;
  }
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewCompletionCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "completion [bash|zsh|fish]",
      .short_text = "Generate completion script",
      .long_text = kCompletionLong,
      .valid_args = {"bash", "zsh", "fish"},
      .disable_flags_in_use_line = true,
  });
  // The run lambda reads args[0] without a check of its own and depends on this validator having
  // let through exactly one known shell.
  cmd->args_validator = one_shell;
  cmd->run = [](cli::Command&, const cli::Args& args) {
    // Fish is the fallback of the chain, not a tested name: a shell added to valid_args needs its
    // own branch here, or it would get the fish script.
    std::string script = args[0] == "bash"  ? BashCompletionScript()
                         : args[0] == "zsh" ? ZshCompletionScript()
                                            : FishCompletionScript();
    // The script is an argument and not the format string, since its many braces would otherwise
    // be read as format fields.
    fmt::print(stdout, "{}", script);
    std::fflush(stdout);
    return Error();
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewCompleteRequestCmd() {
  // With flag parsing off, the words of the unfinished line, flags among them, reach the run
  // lambda as plain words instead of being taken as flags of this command.
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = std::string(cli::kCompleteRequest) + " <words>...",
      .short_text = "Answer a completion request of the shell scripts",
      .hidden = true,
      .disable_flag_parsing = true,
  });
  // Neither the root's pre-run (no log line, no port check) nor a service check.
  cmd->persistent_pre_run = [](cli::Command&, const cli::Args&) { return Error(); };
  cmd->run = [](cli::Command& self, const cli::Args& words) {
    // The callback receives the command that the words lead to and sets the client's port from its
    // daemon-port flag, so that candidates come from the service the typed line names. A port that
    // SetPort refuses is replaced by 50056.
    Completion answer = cli::CompleteWords(self.root(), words, [](cli::Command& found) {
      if (client::SetPort(found.GetInt32("daemon-port"))) client::SetPort(50056);
    });
    fmt::print(stdout, "{}", cli::FormatCompletion(answer));
    std::fflush(stdout);
    // Success is returned whatever the answer holds: the scripts discard the output when the exit
    // status is not zero, and read an error from the directive instead.
    return Error();
  };
  return cmd;
}

}  // namespace zolvactl::cmd
