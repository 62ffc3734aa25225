// The command tree: nested commands with aliases, help texts, local and
// persistent (inherited) flags, argument validators, pre-run, run and post-run
// steps, and completion candidates. A command is built by the file that
// registers it; its parent owns it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zolvactl/cli/flags.h"
#include "zolvactl/utils/completion.h"
#include "zolvactl/utils/error.h"

namespace zolvactl::cli {

class Command;
using Args = std::vector<std::string>;
// A step of a run. A returned error ends the run; the step has printed
// whatever the user should see.
using Step = std::function<Error(Command&, const Args&)>;
// Candidates for the word being typed, given the positional arguments before it.
using Completer = std::function<Completion(Command&, const Args&, const std::string&)>;

// A flag error as the parser reports it.
struct FlagError {
  std::string message;
  bool bad_number = false;     // a number flag's value did not convert
  const Flag* flag = nullptr;  // the flag whose value failed, when known
};
// Turns a flag error into the run's error (prints what the user sees).
using FlagErrorHandler = std::function<Error(Command&, const FlagError&)>;

struct CommandSpec {
  std::string use{};  // "name <args>..."; the first word is the name
  std::vector<std::string> aliases{};
  std::string short_text{};
  std::string long_text{};
  std::string example{};
  std::vector<std::string> valid_args{};  // completion words of the arguments
  bool hidden = false;
  bool disable_flags_in_use_line = false;
  bool disable_flag_parsing = false;  // every argument is positional
  // The command and those under it report in short result lines only, in every output format
  // (the interactive wizards): no JSON envelope, also on failure.
  bool text_only = false;
};

class Command {
 public:
  explicit Command(CommandSpec def);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const CommandSpec& def() const { return def_; }
  std::string name() const;
  const std::vector<std::string>& aliases() const { return def_.aliases; }
  bool hidden() const { return def_.hidden; }
  // Matches the name or an alias exactly.
  bool HasNameOrAlias(const std::string& word) const;

  Command* parent() const { return parent_; }
  Command& root();
  // Adds a sub-command at the end (the order of the help listing).
  Command& Add(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* FindChild(const std::string& word) const;
  bool HasAvailableChildren() const;

  // "zolvactl create drive_group".
  std::string CommandPath() const;

  FlagSet& flags() { return flags_; }
  FlagSet& persistent_flags() { return persistent_flags_; }
  const FlagSet& flags() const { return flags_; }
  const FlagSet& persistent_flags() const { return persistent_flags_; }
  // This command's own flags: local, persistent and the help flag.
  std::vector<const Flag*> LocalFlags() const;
  // The persistent flags of the ancestors.
  std::vector<const Flag*> InheritedFlags() const;
  // Looks a flag up among the local and inherited ones.
  Flag* LookupFlag(const std::string& name) const;
  Flag* LookupShorthand(char shorthand) const;
  // Typed reads of a flag (local or inherited); a missing name is a programming error.
  bool GetBool(const std::string& name) const;
  const std::string& GetString(const std::string& name) const;
  int32_t GetInt32(const std::string& name) const;
  const std::vector<std::string>& GetStringList(const std::string& name) const;
  bool Changed(const std::string& name) const;

  // Steps. persistent_pre_run applies to the sub-commands too (the nearest one
  // runs); persistent_post_run likewise, after a successful run only.
  Step persistent_pre_run;
  Step pre_run;
  Step run;
  Step persistent_post_run;
  Step args_validator;  // checked before any pre-run step
  Completer complete;
  FlagErrorHandler flag_error_handler;  // the nearest one handles flag errors

  bool Runnable() const { return static_cast<bool>(run); }

  // Texts written by the parser: the usage (on errors) and the help (--help).
  std::string UsageString() const;
  std::string HelpString() const;
  std::string UseLine() const;

  // Restores every flag of the tree to its default (between runs in tests).
  void ResetFlags();

 private:
  CommandSpec def_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  std::unique_ptr<Flag> help_flag_;
};

// The outcome of one run of the tree.
struct RunOutcome {
  Command* command = nullptr;  // the command that ran or failed (root when none was found)
  Error err;
  bool help_shown = false;  // the help was printed instead of a run
};

// Runs the tree with the process arguments (without the program name): finds
// the command, parses the flags, answers --help and commands without a run
// step with the help text, validates the arguments, then runs the nearest
// persistent pre-run, the pre-run, the run and, after success, the nearest
// persistent post-run. A group given a word that names none of its
// sub-commands prints its help and fails with a syntax error (status 3).
RunOutcome ExecuteTree(Command& root, const Args& args);

// The command named by the leading words of args, and the remaining
// arguments (flags included, command words removed).
struct Found {
  Command* command = nullptr;
  Args rest;
};
Found FindCommand(Command& root, const Args& args);

// Parses args against the command's flags; positional arguments are returned.
struct ParsedArgs {
  Args positional;
  bool ok = true;
  FlagError error;
};
ParsedArgs ParseFlags(Command& command, const Args& args);

}  // namespace zolvactl::cli
