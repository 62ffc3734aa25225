// A shell-completion answer: candidate texts and a directive to the shell.
#pragma once

#include <string>
#include <vector>

namespace zolvactl {

// Directive bits understood by the completion scripts (cmd/completion).
enum CompletionDirective : unsigned {
  kCompDefault = 0,     // the shell may fall back to file names
  kCompError = 1,       // completion failed; offer nothing
  kCompNoSpace = 2,     // no blank after the chosen candidate
  kCompNoFileComp = 4,  // never offer file names
};

struct Completion {
  std::vector<std::string> candidates;
  unsigned directive = kCompDefault;
};

}  // namespace zolvactl
