// The terminal the prompts talk to: raw mode for a prompt's life, one byte of input at a time,
// output written whole, the width in columns, and a line read without echo. On Linux the
// terminal of a file descriptor (termios), on Windows the console behind it (the console
// API, with its virtual-terminal input and output: arrows arrive and cursor moves are written
// as the escape sequences of a Linux terminal).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace zolvactl::zvutils {

// Raw mode for the life of the object: no line editing, no echo, Ctrl-C read as a key; "\n"
// still moves to the start of the next line. A signal that ends the program meanwhile
// restores the terminal and shows the cursor again. ok() is false when `in` is no terminal or
// its mode cannot be changed (nothing is changed then).
class RawTerminal {
 public:
  RawTerminal(int in, int out);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool ok() const { return ok_; }

  struct Saved;

 private:
  int out_;
  bool ok_ = false;
  std::unique_ptr<Saved> saved_;
};

// One byte from `fd`; false at the end of input, on a failure, or when `wait_ms` (>= 0) passes
// without one (-1 waits as long as it takes).
bool ReadTerminalByte(int fd, unsigned char& c, int wait_ms);

// Writes all of `s` to `fd` (stops at a failure).
void WriteTerminal(int fd, const std::string& s);

// The width of the terminal on `fd`, 80 when it cannot be told.
size_t TerminalColumns(int fd);

// Writes `prompt` to `out` once echo is off on `in`, then reads one line without echo (its
// line end dropped); false when `in` is no terminal or the read fails. Echo comes back on
// every way out, a signal at the prompt included.
bool ReadHiddenLine(int in, int out, const char* prompt, std::string& line);

}  // namespace zolvactl::zvutils
