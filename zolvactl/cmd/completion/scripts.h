// The shell-completion scripts. Each asks the tool itself for candidates
// through the hidden completion request (`zolvactl __complete <words...>
// <current>`), so sub-commands, flags, declared arguments and the commands'
// own candidates (ids and device paths from the service) all complete.
#pragma once

#include <string>

namespace zolvactl::cmd {

std::string BashCompletionScript();
std::string ZshCompletionScript();
// Fish shows the command descriptions that the request sends after a tab.
std::string FishCompletionScript();

}  // namespace zolvactl::cmd
