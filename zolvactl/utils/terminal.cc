/*
 * Drives a prompt's terminal through termios and plain reads and writes. TerminalGuard owns the
 * saved settings and the signal handling; raw mode and the hidden line each hold one guard for
 * their duration and choose the settings to change.
 */
#include "zolvactl/utils/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "zolvactl/utils/terminal_guard.h"

namespace zolvactl::zvutils {

struct RawTerminal::Saved {
  Saved(int in, int out) : guard(in, out, "\x1b[?25h\n") {}
  TerminalGuard guard;
};

RawTerminal::RawTerminal(int in, int out) : out_(out), saved_(std::make_unique<Saved>(in, out)) {
  TerminalGuard& guard = saved_->guard;
  if (!guard.terminal()) return;
  termios raw = guard.saved();
  // With ICRNL off, Enter arrives as a carriage return (13); the output flags are left alone.
  raw.c_iflag &= ~tcflag_t(ICRNL | IXON | INLCR | IGNCR | ISTRIP);
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
  // A read returns as soon as one byte is there, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ok_ = guard.Apply(raw);
}

RawTerminal::~RawTerminal() {
  // Runs before saved_ is destroyed, so the cursor is shown first and the guard restores the
  // settings after.
  if (ok_) WriteTerminal(out_, "\x1b[?25h");
}

bool ReadTerminalByte(int fd, unsigned char& c, int wait_ms) {
  if (wait_ms >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
  }
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

void WriteTerminal(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only a part: when 4 of 10 bytes went, the next one starts at offset 4.
    done += size_t(n);
  }
}

size_t TerminalColumns(int fd) {
  winsize w{};
  if (::ioctl(fd, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
  return 80;
}

bool ReadHiddenLine(int in, int out, const char* prompt, std::string& line) {
  TerminalGuard guard(in, out, "\n");
  termios quiet = guard.saved();
  quiet.c_lflag &= ~tcflag_t(ECHO);
  bool terminal = guard.terminal() && guard.Apply(quiet);
  std::fflush(stdout);  // what the program printed before comes first
  WriteTerminal(out, prompt);
  if (!terminal) return false;
  bool ok = bool(std::getline(std::cin, line));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return ok;
}

}  // namespace zolvactl::zvutils
