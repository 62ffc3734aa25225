// Windows side of terminal.h: the console behind the descriptor, through the console API.
#include <io.h>

#include <cstdio>
#include <iostream>

#include "w32/console.h"
#include "w32/files.h"
#include "w32/mutex.h"
#include "zolvactl/utils/terminal.h"

namespace zolvactl::zvutils {
namespace {

w32::HANDLE HandleOf(int fd) {
  return reinterpret_cast<w32::HANDLE>(::_get_osfhandle(fd));
}

// The modes a handled control event must put back before the program ends (one prompt at a
// time, as on Linux).
w32::HANDLE g_in = nullptr;
w32::HANDLE g_out = nullptr;
w32::DWORD g_in_mode = 0;
w32::DWORD g_out_mode = 0;
volatile bool g_changed = false;

w32::BOOL WINAPI RestoreOnEvent(w32::DWORD) {
  if (g_changed) {
    w32::SetConsoleMode(g_in, g_in_mode);
    if (g_out != nullptr) {
      w32::DWORD written = 0;
      w32::WriteFile(g_out, "\x1b[?25h\n", 7, &written, nullptr);
      w32::SetConsoleMode(g_out, g_out_mode);
    }
  }
  return w32::FALSE;  // the default handler ends the program
}

// A console's modes changed for the life of the object, put back on every way out.
class ModeGuard {
 public:
  ModeGuard(int in, int out) {
    in_ = HandleOf(in);
    out_ = HandleOf(out);
    if (!w32::GetConsoleMode(in_, &in_mode_)) return;
    console_ = true;
    if (!w32::GetConsoleMode(out_, &out_mode_)) out_ = nullptr;
  }
  ~ModeGuard() {
    if (!applied_) return;
    g_changed = false;
    w32::SetConsoleCtrlHandler(RestoreOnEvent, w32::FALSE);
    w32::SetConsoleMode(in_, in_mode_);
    if (out_ != nullptr) w32::SetConsoleMode(out_, out_mode_);
  }
  bool console() const { return console_; }
  // Input mode `in_mode`; output with virtual-terminal processing when `vt_out`.
  bool Apply(w32::DWORD in_mode, bool vt_out) {
    if (!console_) return false;
    g_in = in_;
    g_out = out_;
    g_in_mode = in_mode_;
    g_out_mode = out_mode_;
    g_changed = true;
    w32::SetConsoleCtrlHandler(RestoreOnEvent, w32::TRUE);
    if (!w32::SetConsoleMode(in_, in_mode)) {
      g_changed = false;
      w32::SetConsoleCtrlHandler(RestoreOnEvent, w32::FALSE);
      return false;
    }
    if (vt_out && out_ != nullptr)
      w32::SetConsoleMode(
          out_, out_mode_ | w32::ENABLE_PROCESSED_OUTPUT | w32::ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    applied_ = true;
    return true;
  }
  w32::DWORD in_mode() const { return in_mode_; }

 private:
  w32::HANDLE in_ = nullptr;
  w32::HANDLE out_ = nullptr;
  w32::DWORD in_mode_ = 0;
  w32::DWORD out_mode_ = 0;
  bool console_ = false;
  bool applied_ = false;
};

}  // namespace

struct RawTerminal::Saved {
  Saved(int in, int out) : guard(in, out) {}
  ModeGuard guard;
};

RawTerminal::RawTerminal(int in, int out) : out_(out), saved_(std::make_unique<Saved>(in, out)) {
  ModeGuard& guard = saved_->guard;
  if (!guard.console()) return;
  // No line editing, no echo, Ctrl-C read as a key; keys as a terminal's escape sequences.
  const w32::DWORD raw = (guard.in_mode() & ~(w32::ENABLE_LINE_INPUT | w32::ENABLE_ECHO_INPUT |
                                              w32::ENABLE_PROCESSED_INPUT)) |
                         w32::ENABLE_VIRTUAL_TERMINAL_INPUT;
  ok_ = guard.Apply(raw, true);
}

RawTerminal::~RawTerminal() {
  if (ok_) WriteTerminal(out_, "\x1b[?25h");
}

bool ReadTerminalByte(int fd, unsigned char& c, int wait_ms) {
  const w32::HANDLE in = HandleOf(fd);
  if (wait_ms >= 0 &&
      w32::WaitForSingleObject(in, static_cast<w32::DWORD>(wait_ms)) != w32::WAIT_OBJECT_0)
    return false;
  w32::DWORD got = 0;
  return w32::ReadFile(in, &c, 1, &got, nullptr) && got == 1;
}

void WriteTerminal(int fd, const std::string& s) {
  const w32::HANDLE out = HandleOf(fd);
  size_t done = 0;
  while (done < s.size()) {
    w32::DWORD written = 0;
    if (!w32::WriteFile(out, s.data() + done, static_cast<w32::DWORD>(s.size() - done), &written,
                        nullptr) ||
        written == 0)
      return;
    done += written;
  }
}

size_t TerminalColumns(int fd) {
  w32::CONSOLE_SCREEN_BUFFER_INFO info{};
  if (w32::GetConsoleScreenBufferInfo(HandleOf(fd), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return static_cast<size_t>(columns);
  }
  return 80;
}

bool ReadHiddenLine(int in, int out, const char* prompt, std::string& line) {
  ModeGuard guard(in, out);
  bool console = guard.console() && guard.Apply(guard.in_mode() & ~w32::ENABLE_ECHO_INPUT, false);
  std::fflush(stdout);  // what the program printed before comes first
  WriteTerminal(out, prompt);
  if (!console) return false;
  bool ok = bool(std::getline(std::cin, line));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return ok;
}

}  // namespace zolvactl::zvutils
