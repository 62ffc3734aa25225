// Terminal settings changed for a prompt and restored on every way out: at the end of the
// guard's scope, and when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the program meanwhile.
#pragma once

#include <termios.h>

#include <csignal>
#include <utility>
#include <vector>

namespace zolvactl::zvutils {

// One guard at a time (the tool asks one prompt at a time, from its main flow). The
// constructor reads the terminal's settings and installs the signal handlers; Apply changes
// the settings. A handled signal restores the saved settings, writes `signal_text` (static
// storage) to `out_fd` when that is not -1, and raises the signal again with its default
// action: the program ends with the signal's usual status. The destructor restores the
// settings (when applied) and the previous handlers.
class TerminalGuard {
 public:
  explicit TerminalGuard(int fd, int out_fd = -1, const char* signal_text = "");
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  // Whether `fd` is a terminal whose settings were read.
  bool terminal() const { return terminal_; }
  // The settings found at construction.
  const termios& saved() const { return saved_; }
  // Puts `changed` in force; false when that fails (the saved settings then stay).
  bool Apply(const termios& changed);

 private:
  int fd_;
  bool terminal_ = false;
  bool applied_ = false;
  termios saved_{};
  std::vector<std::pair<int, struct sigaction>> old_{};
};

}  // namespace zolvactl::zvutils
