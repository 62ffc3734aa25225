// Finding the command, parsing its flags and running its steps.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "zolvactl/cli/command.h"

namespace zolvactl::cli {
namespace {

// "-5" and "-1-3" are arguments, not shorthand flags.
bool is_negative_number(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

// Also true for "--", so callers test for that word first.
bool is_flag(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && !is_negative_number(arg);
}

// Whether a flag word consumes the next argument as its value.
bool takes_next_value(const Command& cmd, const std::string& arg) {
  if (arg.rfind("--", 0) == 0) {
    if (arg.find('=') != std::string::npos) return false;
    const Flag* f = cmd.LookupFlag(arg.substr(2));
    return f && f->type() != FlagType::kBool;
  }
  // A longer word such as "-n5" already carries its value. An unknown flag takes nothing here and
  // is reported later by ParseFlags.
  if (arg.size() == 2) {
    const Flag* f = cmd.LookupShorthand(arg[1]);
    return f && f->type() != FlagType::kBool;
  }
  return false;
}

// Climbs from cmd to the root and returns the first member that is set, or null. The pointer
// refers into the command that holds it, so it is valid only while that command lives.
template <class T>
T* nearest(Command& cmd, T Command::*member) {
  for (Command* c = &cmd; c; c = c->parent()) {
    if (c->*member) return &(c->*member);
  }
  return nullptr;
}

}  // namespace

Found FindCommand(Command& root, const Args& args) {
  Found found{&root, args};
  // Each round removes one command word and goes one level down. A command with flag parsing
  // disabled ends the search, which leaves its arguments untouched.
  while (!found.command->def().disable_flag_parsing) {
    Command& cur = *found.command;
    // The size stands for "no word found".
    size_t word = found.rest.size();
    for (size_t i = 0; i < found.rest.size(); ++i) {
      const std::string& arg = found.rest[i];
      if (arg == "--") break;
      if (is_flag(arg)) {
        // Flags are looked up from the level reached so far. A leaf's own flag with a value
        // therefore belongs after the leaf's name: in "g --node 4 l" the 4 is read as a command
        // word and the search stops at the group.
        if (takes_next_value(cur, arg)) ++i;
        continue;
      }
      word = i;
      break;
    }
    if (word == found.rest.size()) break;
    Command* child = cur.FindChild(found.rest[word]);
    if (!child) break;
    // Only the command word goes; flags before it stay in rest for the final command to parse.
    found.rest.erase(found.rest.begin() + long(word));
    found.command = child;
  }
  return found;
}

// Values are written to the flags as they are read. After an error the flags already set keep
// their new values, and nothing is rolled back.
ParsedArgs ParseFlags(Command& cmd, const Args& args) {
  ParsedArgs parsed;
  auto fail = [&](std::string message, bool bad_number = false, const Flag* flag = nullptr) {
    parsed.ok = false;
    parsed.error = {std::move(message), bad_number, flag};
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      parsed.positional.insert(parsed.positional.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    if (!is_flag(arg)) {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg.rfind("--", 0) == 0) {
      std::string body = arg.substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return fail(fmt::format("bad flag syntax: {}", arg));
      }
      // Splits at the first '=', so "--name=a=b" gives the value "a=b". Without one, eq is npos
      // and the whole body is the name.
      size_t eq = body.find('=');
      std::string name = body.substr(0, eq);
      Flag* flag = cmd.LookupFlag(name);
      if (!flag) return fail(fmt::format("unknown flag: --{}", name));
      std::string value;
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
      } else if (flag->type() == FlagType::kBool) {
        // A bool does not take the next word: "--quiet false" sets true and leaves "false" as an
        // argument, while "--quiet=false" turns it off.
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, which is what lets "--node -2" work.
        value = args[++i];
      } else {
        return fail(fmt::format("flag needs an argument: --{}", name));
      }
      auto set = flag->Set(value);
      if (!set.ok) return fail(set.error, set.bad_number, flag);
      continue;
    }
    // One or more shorthands: -q, -fq, -n1, -n 1, -n=1.
    for (size_t j = 1; j < arg.size(); ++j) {
      char c = arg[j];
      Flag* flag = cmd.LookupShorthand(c);
      if (!flag) return fail(fmt::format("unknown shorthand flag: '{}' in {}", c, arg));
      // For "-qn5" the first pass sees q with rest "n5" and sets true; the second sees n with rest
      // "5", uses it as the value and ends the word.
      std::string rest = arg.substr(j + 1);
      std::string value;
      if (flag->type() == FlagType::kBool) {
        if (!rest.empty() && rest[0] == '=') {
          value = rest.substr(1);
          // The '=' value used up the rest of the word, so its characters must not be read as
          // further flags.
          j = arg.size();
        } else {
          value = "true";
        }
      } else {
        if (!rest.empty()) {
          value = rest[0] == '=' ? rest.substr(1) : rest;
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return fail(fmt::format("flag needs an argument: '{}' in {}", c, arg));
        }
        j = arg.size();
      }
      auto set = flag->Set(value);
      if (!set.ok) return fail(set.error, set.bad_number, flag);
    }
  }
  return parsed;
}

RunOutcome ExecuteTree(Command& root, const Args& args) {
  Found found = FindCommand(root, args);
  Command& cmd = *found.command;
  RunOutcome outcome;
  outcome.command = &cmd;

  Args positional;
  // Without flag parsing even --help is passed on to the command as an ordinary argument.
  if (cmd.def().disable_flag_parsing) {
    positional = found.rest;
  } else {
    ParsedArgs parsed = ParseFlags(cmd, found.rest);
    if (!parsed.ok) {
      // The handler receives the command that was being parsed, not the one it is defined on, and
      // its result becomes the error of the run.
      FlagErrorHandler* handler = nearest(cmd, &Command::flag_error_handler);
      outcome.err =
          handler ? (*handler)(cmd, parsed.error) : Error::Status(3, parsed.error.message);
      return outcome;
    }
    positional = std::move(parsed.positional);
    // Help is answered after a clean parse but before validation, so "--help" works when required
    // arguments are missing, while a bad flag on the same line is reported first.
    if (cmd.GetBool("help")) {
      std::cout << cmd.HelpString() << std::flush;
      outcome.help_shown = true;
      return outcome;
    }
  }
  if (!cmd.Runnable()) {
    std::cout << cmd.HelpString() << std::flush;
    outcome.help_shown = true;
    // Leftover words on a command with visible children mean a mistyped sub-command; otherwise the
    // help alone is a success.
    if (!positional.empty() && cmd.HasAvailableChildren()) {
      outcome.err = Error::Status(
          3, fmt::format("unknown command \"{}\" for \"{}\"", positional[0], cmd.CommandPath()));
    }
    return outcome;
  }
  if (cmd.args_validator) {
    // The assignment is intended: the error is stored in the outcome and tested in one step, here
    // and for the steps below.
    if ((outcome.err = cmd.args_validator(cmd, positional))) return outcome;
  }
  if (Step* pre = nearest(cmd, &Command::persistent_pre_run)) {
    if ((outcome.err = (*pre)(cmd, positional))) return outcome;
  }
  if (cmd.pre_run) {
    if ((outcome.err = cmd.pre_run(cmd, positional))) return outcome;
  }
  if ((outcome.err = cmd.run(cmd, positional))) return outcome;
  // Reached only after a successful run; an error from this step becomes the result.
  if (Step* post = nearest(cmd, &Command::persistent_post_run)) {
    outcome.err = (*post)(cmd, positional);
  }
  return outcome;
}

}  // namespace zolvactl::cli
