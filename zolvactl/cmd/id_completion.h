// Shell-completion candidates of the commands that take drive, group and virtual-drive ids:
// the ids that exist now (asked of the service), those not yet given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zolvactl/cli/command.h"
#include "zolvactl/utils/completion.h"

namespace zolvactl::cmd {

// Completion of id lists: the ids not yet given that start with the typed
// text; no blank after the last id left.
Completion CompleteRemainingIds(const std::vector<std::string>& existing, const cli::Args& given,
                                const std::string& typed);

// Completion of one id in the first place: the existing ids (asked of the service only
// then) that start with the typed text; nothing after it.
Completion CompleteFirstId(const std::function<std::vector<std::string>()>& existing,
                           const cli::Args& given, const std::string& typed);

// A drive group, then its virtual drives: all not yet given when `many`, else one.
Completion CompleteGroupThenVirtualDrives(const cli::Args& given, const std::string& typed,
                                          bool many);

}  // namespace zolvactl::cmd
