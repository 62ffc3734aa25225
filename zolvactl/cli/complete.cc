/*
 * Works out what could complete a partly typed command line. CompleteWords sets the last word
 * aside, finds the command with the others and parses their flags, so that a completer can read
 * the values given so far. It then goes through a fixed chain of cases (a flag's value, flag
 * names, sub-commands, declared words, the command's own completer), and the first that applies
 * gives the answer. FormatCompletion turns that answer into text.
 */
#include "zolvactl/cli/complete.h"

#include <fmt/format.h>

#include "zolvactl/utils/text.h"

namespace zolvactl::cli {
namespace {

// Must agree with is_flag in the parser: "-5" and a lone "-" are arguments for both.
bool is_flag_word(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// The flag that the word names, when it waits for a value in the next word.
const Flag* waiting_flag(const Command& cmd, const std::string& word) {
  if (!is_flag_word(word) || word.find('=') != std::string::npos) return nullptr;
  const Flag* f = nullptr;
  if (word.rfind("--", 0) == 0) {
    f = cmd.LookupFlag(word.substr(2));
  } else {
    // In a group such as "-qn" only the last letter can still wait for a value. For "-n5" this
    // looks up '5', which finds nothing unless a flag has that letter.
    f = cmd.LookupShorthand(word.back());
  }
  return f && f->type() != FlagType::kBool ? f : nullptr;
}

// Positional words of the command line, leaving flags and their values out.
Args positional_words(const Command& cmd, const Args& rest) {
  Args out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--") {
      out.insert(out.end(), rest.begin() + long(i) + 1, rest.end());
      break;
    }
    if (is_flag_word(rest[i])) {
      // Steps over the flag's value, so "--port 42 8" yields only "8".
      if (waiting_flag(cmd, rest[i])) ++i;
      continue;
    }
    out.push_back(rest[i]);
  }
  return out;
}

}  // namespace

Completion CompleteWords(Command& root, Args words,
                         const std::function<void(Command&)>& flags_parsed) {
  std::string current = words.empty() ? "" : words.back();
  // The unfinished word must not take part in finding the command, or a word that already equals a
  // command name would be entered instead of completed.
  if (!words.empty()) words.pop_back();
  Found found = FindCommand(root, words);
  Command& cmd = *found.command;
  // Flag values typed so far take effect (the port of --daemon-port, for example).
  ParseFlags(cmd, found.rest);
  // The parse result is not looked at, since an unfinished line may well fail to parse; flags set
  // before the failure keep their values.
  if (flags_parsed) flags_parsed(cmd);

  Completion answer;
  // Comes before the flag case, so that a word starting with a dash is still treated as the value
  // when a flag waits for one.
  if (!found.rest.empty() && waiting_flag(cmd, found.rest.back())) return answer;
  if (is_flag_word(current) || current == "-") {
    answer.directive = kCompNoFileComp;
    // Every flag comes after the command: none is offered in the first place.
    if (!cmd.parent() || current.find('=') != std::string::npos) return answer;
    std::vector<const Flag*> flags = cmd.LocalFlags();
    for (const Flag* f : cmd.InheritedFlags()) flags.push_back(f);
    for (const Flag* f : flags) {
      if (f->hidden()) continue;
      std::string long_form = "--" + f->name();
      if (StartsWith(long_form, current))
        answer.candidates.push_back(long_form + "\t" + f->usage());
      // Short forms are offered for a lone dash only; any longer word is matched against the long
      // names.
      if (current == "-" && f->shorthand()) {
        answer.candidates.push_back(std::string("-") + f->shorthand() + "\t" + f->usage());
      }
    }
    return answer;
  }
  Args positional = positional_words(cmd, found.rest);
  if (cmd.HasAvailableChildren()) {
    answer.directive = kCompNoFileComp;
    // A word left over here named no sub-command, so nothing can sensibly follow it.
    if (positional.empty()) {
      for (const auto& child : cmd.children()) {
        if (!child->hidden() && StartsWith(child->name(), current)) {
          answer.candidates.push_back(child->name() + "\t" + child->def().short_text);
        }
      }
    }
    return answer;
  }
  if (!cmd.def().valid_args.empty()) {
    answer.directive = kCompNoFileComp;
    // The declared words serve the first argument only.
    if (positional.empty()) {
      for (const auto& word : cmd.def().valid_args) {
        if (StartsWith(word, current)) answer.candidates.push_back(word);
      }
    }
    return answer;
  }
  if (cmd.complete) return cmd.complete(cmd, positional, current);
  return answer;
}

std::string FormatCompletion(const Completion& answer) {
  std::string out;
  for (const auto& candidate : answer.candidates) out += candidate + "\n";
  return out + fmt::format(":{}\n", answer.directive);
}

}  // namespace zolvactl::cli
