/*
 * Finds a member by moving one cursor forward over the text, with no tree built and no text
 * copied. TopLevelMember reads name, colon and value in turn, and Scanner steps over each piece. A
 * failed step ends the search at once, because string() and value() may leave the cursor in the
 * middle of what they failed on. The views handed back point into the caller's text, which must
 * outlive them.
 */
#include "simhost/machine/json_member.h"

#include <cstring>
#include <string>

namespace simhost {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  size_t pos() const { return pos_; }

  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // A string starting at its opening quote; its raw text (escapes kept) in *raw.
  bool string(std::string_view* raw) {
    if (!take('"')) return false;
    const size_t start = pos_;
    while (true) {
      const void* quote = std::memchr(text_.data() + pos_, '"', text_.size() - pos_);
      if (quote == nullptr) return false;
      size_t end = size_t(static_cast<const char*>(quote) - text_.data());
      // The quote ends the string unless an odd number of backslashes precedes it.
      size_t backslashes = 0;
      while (end - backslashes > start && text_[end - backslashes - 1] == '\\') ++backslashes;
      // Moves past the quote even when it is escaped, so that the next search starts behind it:
      // one backslash before a quote continues the string, two (an escaped backslash) end it.
      pos_ = end + 1;
      if (backslashes % 2 == 0) {
        if (raw) *raw = text_.substr(start, end - start);
        return true;
      }
    }
  }

  // Any value: a string, an object or array (to its matching bracket), or a scalar word.
  bool value() {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') return string(nullptr);
    if (c == '{' || c == '[') {
      std::string open;  // the closing brackets awaited, innermost last
      while (pos_ < text_.size()) {
        const char k = text_[pos_];
        if (k == '"') {
          if (!string(nullptr)) return false;
          continue;
        }
        ++pos_;
        if (k == '{' || k == '[') {
          open.push_back(k == '{' ? '}' : ']');
        } else if (k == '}' || k == ']') {
          // `open` is not empty here: the first pass pushes the bracket value() started on, and
          // the loop returns as soon as the last one is popped.
          if (open.back() != k) return false;
          open.pop_back();
          if (open.empty()) return true;
        }
      }
      return false;
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && !std::strchr(",}] \t\r\n", text_[pos_])) ++pos_;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

MemberScan TopLevelMember(std::string_view json, std::string_view key) {
  MemberScan out;
  Scanner s(json);
  s.skip_blanks();
  if (!s.take('{')) return out;
  s.skip_blanks();
  if (s.take('}')) {
    out.followed = true;
    return out;
  }
  while (true) {
    s.skip_blanks();
    std::string_view name;
    if (!s.string(&name)) return out;
    s.skip_blanks();
    if (!s.take(':')) return out;
    s.skip_blanks();
    const size_t start = s.pos();
    if (!s.value()) return out;
    // The first of duplicate names wins. Nothing behind its value is looked at, so a document cut
    // short after it still counts as followed.
    if (name == key) {
      out.followed = true;
      out.value = json.substr(start, s.pos() - start);
      return out;
    }
    s.skip_blanks();
    if (s.take('}')) {
      out.followed = true;
      return out;
    }
    if (!s.take(',')) return out;
  }
}

}  // namespace simhost
