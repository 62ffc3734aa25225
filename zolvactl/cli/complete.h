// The completion engine behind the hidden completion request of the scripts:
// given the words typed so far (the last one being completed) it finds the
// command and offers sub-commands, flags, declared valid arguments or the
// command's own candidates.
#pragma once

#include <string>

#include "zolvactl/cli/command.h"

namespace zolvactl::cli {

// The name of the hidden request: `zolvactl __complete <words...> <current>`.
inline constexpr const char* kCompleteRequest = "__complete";

// words: the arguments after the program name; the last is the word being
// typed (empty when a new word starts). A candidate may carry a description
// after a tab.
// flags_parsed runs once the flag values typed so far are set.
Completion CompleteWords(Command& root, Args words,
                         const std::function<void(Command&)>& flags_parsed = nullptr);

// The answer as the scripts read it: one candidate per line, then ":" and the
// directive number.
std::string FormatCompletion(const Completion& answer);

}  // namespace zolvactl::cli
