/*
 * Saves a terminal's settings, changes them on request and puts them back from the destructor or a
 * signal handler. The handler cannot reach the guard object, so the constructor copies what it
 * needs into globals, and g_applied tells it whether there is anything to undo.
 */
#include "zolvactl/utils/terminal_guard.h"

#include <unistd.h>

#include <cstring>

namespace zolvactl::zvutils {
namespace {

// What the handler needs, set before the handlers are installed.
termios g_saved{};
int g_fd = -1;
int g_out = -1;
const char* g_text = "";
volatile std::sig_atomic_t g_applied = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The signal stays blocked while its handler runs, so the raised one ends the program once this
// returns.
extern "C" void RestoreAndReraise(int sig) {
  if (g_applied) {
    ::tcsetattr(g_fd, TCSANOW, &g_saved);
    if (g_out >= 0) {
      ssize_t ignored = ::write(g_out, g_text, std::strlen(g_text));
      (void)ignored;
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

TerminalGuard::TerminalGuard(int fd, int out_fd, const char* signal_text) : fd_(fd) {
  if (::tcgetattr(fd, &saved_) != 0) return;
  terminal_ = true;
  g_saved = saved_;
  g_fd = fd;
  g_out = out_fd;
  g_text = signal_text;
  g_applied = 0;
  struct sigaction action {};
  action.sa_handler = RestoreAndReraise;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) {
    struct sigaction old {};
    if (::sigaction(sig, &action, &old) == 0) old_.emplace_back(sig, old);
  }
}

TerminalGuard::~TerminalGuard() {
  if (applied_) ::tcsetattr(fd_, TCSANOW, &saved_);
  // Cleared only after the restore: a signal in between merely restores twice.
  g_applied = 0;
  for (auto& [sig, old] : old_) ::sigaction(sig, &old, nullptr);
}

bool TerminalGuard::Apply(const termios& changed) {
  if (!terminal_) return false;
  // Marked first: a signal between the change and the mark would leave the change in force.
  g_applied = 1;
  if (::tcsetattr(fd_, TCSANOW, &changed) != 0) {
    // An earlier change may still be in force, and then a signal must still undo it.
    g_applied = applied_ ? 1 : 0;
    return false;
  }
  applied_ = true;
  return true;
}

}  // namespace zolvactl::zvutils
