// The interactive prompts of the icreate wizards, on the terminal of standard
// input (raw mode through termios, restored on every return and on SIGINT,
// SIGTERM, SIGHUP and SIGQUIT), drawn on standard output:
//   Select       one of the options: arrows (or Ctrl-P / Ctrl-N) move, Enter chooses;
//                without options it writes the question and fails with "no options
//                to choose from";
//   MultiSelect  any number of the options, none included: arrows move (a page of
//                12 scrolls with the cursor), Space toggles, Right chooses all,
//                Left none, Enter submits (also with no options at all);
//   Confirm      y/yes or n/no (any case); an empty answer is the default, no;
//   Input        one line of text.
// Ctrl-C ends a prompt with the error "interrupt", the end of input with "EOF";
// standard input that is no terminal fails with "the prompts need a terminal on
// standard input". Errors are plain (no status code). After an answer the
// prompt's lines are replaced by one line "? <message> <answer>".
#pragma once

#include <string>
#include <vector>

#include "zolvactl/utils/error.h"

namespace zolvactl::prompt {

inline constexpr int kPageSize = 12;

// Reads keys from in_fd and draws on out_fd (standard input and output by default).
class Prompter {
 public:
  Prompter(int in_fd = 0, int out_fd = 1) : in_(in_fd), out_(out_fd) {}

  Error Select(const std::string& message, const std::vector<std::string>& options, size_t& chosen);
  Error MultiSelect(const std::string& message, const std::vector<std::string>& options,
                    std::vector<size_t>& chosen, int page_size = kPageSize);
  Error Confirm(const std::string& message, bool& yes);
  Error Input(const std::string& message, std::string& answer);

 private:
  int in_, out_;
};

}  // namespace zolvactl::prompt
