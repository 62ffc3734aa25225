/*
 * Implements the terminal prompts: a single choice, a multiple choice, a yes/no question and a
 * line of text. Each prompt puts the terminal in raw mode, then loops: draw the block of lines,
 * read one key, change the state. Enter ends the loop with a result, while Ctrl-C, Ctrl-D or a
 * failed read end it with an error. Before returning from the loop, the block is replaced by a
 * one-line summary that stays on the screen. The raw mode object restores the terminal when the
 * prompt returns.
 */
#include "zolvactl/cmd/icreate/prompt.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "zolvactl/utils/terminal.h"

namespace zolvactl::prompt {
namespace {

constexpr const char* kNoTerminal = "the prompts need a terminal on standard input";
constexpr const char* kShowCursor = "\x1b[?25h";
constexpr const char* kHideCursor = "\x1b[?25l";

void WriteAll(int fd, const std::string& s) {
  zvutils::WriteTerminal(fd, s);
}

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" with its two bytes
// counts as one.
size_t CodePointCount(const std::string& s) {
  return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Raw mode for the life of the object (see terminal.h); the cursor is shown again at its end.
using RawMode = zvutils::RawTerminal;

// `kNone` stands for input that the prompts ignore. `kEof` covers both Ctrl-D and a read that
// failed.
enum class Key {
  kNone,
  kUp,
  kDown,
  kLeft,
  kRight,
  kEnter,
  kSpace,
  kBackspace,
  kInterrupt,
  kEof,
  kChar
};

// `ch` is filled for `kChar` and `kSpace`; for the other keys it stays 0.
struct KeyPress {
  Key key = Key::kNone;
  char ch = 0;
};

bool ReadByte(int fd, unsigned char& c, int wait_ms) {
  return zvutils::ReadTerminalByte(fd, c, wait_ms);
}

// Turns one key into a `KeyPress`, joining the bytes of an arrow key. The first byte is awaited
// with -1, the bytes after an Esc for 50 ms each.
KeyPress ReadKey(int fd) {
  unsigned char c = 0;
  if (!ReadByte(fd, c, -1)) return {Key::kEof};
  switch (c) {
    // In raw mode Ctrl-C arrives as this byte and not as a signal, so it has to be handled as a
    // key.
    case 0x03:
      return {Key::kInterrupt};
    case 0x04:
      return {Key::kEof};
    case '\r':
    case '\n':
      return {Key::kEnter};
    case ' ':
      return {Key::kSpace, ' '};
    case 0x7f:
    case 0x08:
      return {Key::kBackspace};
    // Ctrl-P and, below, Ctrl-N move like the up and down arrows.
    case 0x10:
      return {Key::kUp};
    case 0x0e:
      return {Key::kDown};
    // Arrows come as Esc [ A or Esc O A, depending on the terminal's mode. The short wait tells
    // them from a lone Esc, which gives `kNone` instead of blocking until the next key.
    case 0x1b: {
      unsigned char a = 0, b = 0;
      if (!ReadByte(fd, a, 50) || (a != '[' && a != 'O') || !ReadByte(fd, b, 50)) return {};
      switch (b) {
        case 'A':
          return {Key::kUp};
        case 'B':
          return {Key::kDown};
        case 'C':
          return {Key::kRight};
        case 'D':
          return {Key::kLeft};
        default:
          return {};
      }
    }
    default:
      // Bytes from 0x80 up pass too, so a UTF-8 character arrives as several `kChar` presses that
      // the caller appends in turn. Other control bytes are ignored.
      if (c >= 0x20) return {Key::kChar, char(c)};
      return {};
  }
}

// For `kInterrupt` and `kEof` only; any other key would be reported as EOF.
Error KeyError(Key k) {
  return Error::Plain(k == Key::kInterrupt ? "interrupt" : "EOF");
}

// Draws a block of lines and redraws it in place.
class Screen {
 public:
  explicit Screen(int out) : out_(out) {}
  void Draw(const std::vector<std::string>& lines) {
    // Must come before `rows_` is reset, because the erase sequence is computed from the height of
    // the old block.
    std::string s = Clear();
    // Read again at each draw, so a resized window is taken into account.
    const size_t cols = Columns();
    rows_ = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      // No newline after the last line: the cursor stays on the block's last row, which is where
      // `Clear` expects it.
      if (i) s += "\n";
      s += lines[i];
      // A long line wraps and takes more rows: 100 characters in 80 columns give (100 + 79) / 80 =
      // 2. An empty line still takes one.
      rows_ += std::max<size_t>(1, (CodePointCount(lines[i]) + cols - 1) / cols);
    }
    WriteAll(out_, s);
  }
  // Replaces the block by the summary and forgets it, so a later draw starts below and does not
  // erase the summary.
  void Finish(const std::string& summary) {
    WriteAll(out_, Clear() + summary + "\n");
    rows_ = 0;
  }

 private:
  // Nothing before the first draw: text the program wrote on the line stays.
  std::string Clear() const {
    if (rows_ == 0) return "";
    std::string s = "\r";
    // Moves up to the first row, then erases to the end of the screen: a block of 3 rows needs 2
    // steps. A block of one row must skip this, since terminals read a count of 0 as 1.
    if (rows_ > 1) s += "\x1b[" + std::to_string(rows_ - 1) + "A";
    return s + "\x1b[J";
  }
  size_t Columns() const { return zvutils::TerminalColumns(out_); }
  int out_;
  size_t rows_ = 0;  // rows of the block drawn last; 0: none
};

// The first option of a page of `page` options that keeps `cursor` in view.
size_t PageStart(size_t cursor, size_t count, size_t page, size_t start) {
  // Scrolls as little as possible. With 10 options and a page of 5 starting at 0, moving to option
  // 5 gives 5 - 5 + 1 = 1; wrapping from the top to option 9 gives 5.
  if (count <= page) return 0;
  if (cursor < start) return cursor;
  if (cursor >= start + page) return cursor - page + 1;
  return start;
}

// Drops continuation bytes until the lead byte is gone too, so Backspace removes "é" (C3 A9) whole
// and leaves no broken UTF-8. An empty text stays empty.
void EraseLastCodePoint(std::string& s) {
  while (!s.empty()) {
    const char c = s.back();
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

}  // namespace

Error Prompter::Select(const std::string& message, const std::vector<std::string>& options,
                       size_t& chosen) {
  // A single choice needs an answer, which no option cannot give: the question, then the error.
  if (options.empty()) {
    WriteAll(out_, "? " + message + "\n");
    return Error::Plain("no options to choose from");
  }
  RawMode raw(in_, out_);
  if (!raw.ok()) return Error::Plain(kNoTerminal);
  // Hidden only once raw mode is on, because the end of the raw mode object is what shows the
  // cursor again.
  WriteAll(out_, kHideCursor);
  Screen screen(out_);
  size_t cursor = 0, start = 0;
  const size_t page = kPageSize;
  for (;;) {
    start = PageStart(cursor, options.size(), page, start);
    std::vector<std::string> lines = {"? " + message + "  [arrows move, Enter chooses]"};
    for (size_t i = start; i < options.size() && i < start + page; ++i) {
      lines.push_back((i == cursor ? "> " : "  ") + options[i]);
    }
    screen.Draw(lines);
    const KeyPress k = ReadKey(in_);
    switch (k.key) {
      case Key::kUp:
        // The ends wrap around. The test for 0 comes first because the unsigned cursor would
        // otherwise jump to a huge value.
        cursor = cursor == 0 ? options.size() - 1 : cursor - 1;
        break;
      case Key::kDown:
        cursor = cursor + 1 == options.size() ? 0 : cursor + 1;
        break;
      case Key::kEnter:
        screen.Finish("? " + message + " " + options[cursor]);
        // Written on Enter alone; after an interrupt the caller's value is unchanged.
        chosen = cursor;
        return Error();
      case Key::kInterrupt:
      case Key::kEof:
        screen.Finish("? " + message);
        return KeyError(k.key);
      default:
        break;
    }
  }
}

Error Prompter::MultiSelect(const std::string& message, const std::vector<std::string>& options,
                            std::vector<size_t>& chosen, int page_size) {
  // No option is a list like any other: nothing can be toggled, Enter submits none.
  RawMode raw(in_, out_);
  if (!raw.ok()) return Error::Plain(kNoTerminal);
  WriteAll(out_, kHideCursor);
  Screen screen(out_);
  // One mark per option, kept apart from the page shown, so ticks survive scrolling.
  std::vector<bool> on(options.size(), false);
  size_t cursor = 0, start = 0;
  // Compared while still signed: a page size of 0 or -1 becomes 1, whereas casting -1 first would
  // give a huge page.
  const size_t page = size_t(std::max(1, page_size));
  for (;;) {
    start = PageStart(cursor, options.size(), page, start);
    std::vector<std::string> lines = {
        "? " + message + "  [arrows move, Space toggles, Right all, Left none, Enter submits]"};
    for (size_t i = start; i < options.size() && i < start + page; ++i) {
      lines.push_back(std::string(i == cursor ? "> " : "  ") + (on[i] ? "[x] " : "[ ] ") +
                      options[i]);
    }
    screen.Draw(lines);
    const KeyPress k = ReadKey(in_);
    // With no options `options.size() - 1` would wrap and `on[0]` would not exist, so moving and
    // toggling are switched off.
    const bool none = options.empty();
    switch (k.key) {
      case Key::kUp:
        if (!none) cursor = cursor == 0 ? options.size() - 1 : cursor - 1;
        break;
      case Key::kDown:
        if (!none) cursor = cursor + 1 == options.size() ? 0 : cursor + 1;
        break;
      case Key::kSpace:
        if (!none) on[cursor] = !on[cursor];
        break;
      case Key::kRight:
        // Ticks the options outside the visible page as well.
        std::fill(on.begin(), on.end(), true);
        break;
      case Key::kLeft:
        std::fill(on.begin(), on.end(), false);
        break;
      case Key::kEnter: {
        // Drops what the caller had in the list. The indexes are then collected in ascending
        // order, not in the order of ticking. An interrupt leaves `chosen` as it was.
        chosen.clear();
        std::string shown;
        for (size_t i = 0; i < options.size(); ++i) {
          if (!on[i]) continue;
          chosen.push_back(i);
          shown += (shown.empty() ? "" : ", ") + options[i];
        }
        screen.Finish("? " + message + " " + shown);
        return Error();
      }
      case Key::kInterrupt:
      case Key::kEof:
        screen.Finish("? " + message);
        return KeyError(k.key);
      default:
        break;
    }
  }
}

namespace {

// One line typed after `head`; `hint` (when set) is shown on the line above.
Error ReadLine(int in, Screen& screen, const std::string& head, const std::string& hint,
               std::string& line) {
  // Starts empty, so old text in the caller's string is not offered for editing. After an
  // interrupt it holds what was typed so far.
  line.clear();
  for (;;) {
    // The hint goes above, so the cursor stays after the typed text.
    std::vector<std::string> lines;
    if (!hint.empty()) lines.push_back(hint);
    lines.push_back(head + line);
    screen.Draw(lines);
    const KeyPress k = ReadKey(in);
    switch (k.key) {
      case Key::kEnter:
        return Error();
      case Key::kInterrupt:
      case Key::kEof:
        return KeyError(k.key);
      case Key::kBackspace:
        EraseLastCodePoint(line);
        break;
      case Key::kChar:
      case Key::kSpace:
        // A space carries its character in `ch`, so both kinds of key are appended the same way.
        line += k.ch;
        break;
      default:
        break;
    }
  }
}

// Lower case, without surrounding blanks.
std::string Normalised(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::string t = s.substr(b, s.find_last_not_of(" \t") - b + 1);
  // The cast matters: `tolower` is undefined for negative values, which bytes above 0x7F have
  // where `char` is signed.
  for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

// Repeats the question until the answer is understood. `yes` is set by an accepted answer only, so
// the caller's value survives an interrupt.
Error Prompter::Confirm(const std::string& message, bool& yes) {
  RawMode raw(in_, out_);
  if (!raw.ok()) return Error::Plain(kNoTerminal);
  Screen screen(out_);
  const std::string head = "? " + message + " (y/N) ";
  std::string hint;
  for (;;) {
    std::string line;
    if (Error err = ReadLine(in_, screen, head, hint, line)) {
      screen.Finish("? " + message);
      return err;
    }
    const std::string answer = Normalised(line);
    // Enter alone means no, as the capital N in the prompt announces. " YES " is accepted as a yes
    // after trimming and lowering.
    if (answer.empty() || answer == "n" || answer == "no") {
      yes = false;
    } else if (answer == "y" || answer == "yes") {
      yes = true;
    } else {
      // Continues without `Finish`, so the next draw replaces the same block, now with the hint
      // above an empty answer.
      hint = "  please answer y or n";
      continue;
    }
    screen.Finish("? " + message + (yes ? " Yes" : " No"));
    return Error();
  }
}

// Returns the line as typed: blanks at the ends are kept and an empty answer is a success, so the
// caller has to check the content.
Error Prompter::Input(const std::string& message, std::string& answer) {
  RawMode raw(in_, out_);
  if (!raw.ok()) return Error::Plain(kNoTerminal);
  Screen screen(out_);
  if (Error err = ReadLine(in_, screen, "? " + message + " ", "", answer)) {
    screen.Finish("? " + message);
    return err;
  }
  screen.Finish("? " + message + " " + answer);
  return Error();
}

}  // namespace zolvactl::prompt
