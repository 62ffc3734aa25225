#include "zolvactl/restore/config_choice.h"

#include <fmt/format.h>

#include <cctype>
#include <iostream>
#include <sstream>

#include "zolvactl/output/size_time_text.h"

namespace zolvactl::restore {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores only between digits, or right after a base prefix.
bool UnderscoresOk(const std::string& s) {
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (hex && std::isxdigit(static_cast<unsigned char>(c)))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::string timeToString(int64_t seconds) {
  return seconds == 0 ? std::string() : zvoutput::TimeText(seconds);
}

std::string CopyLine(size_t index, const ZolvaConfigInfo& info) {
  return fmt::format("{}: Device {}, UUID {}, Epoch {}, Time {}", index, info.Devpath, info.Uuid,
                     info.Config.config_epoch(), timeToString(info.Timestamp));
}

size_t ChooseLatest(const std::vector<ZolvaConfigInfo>& copies) {
  size_t chosen = 0;
  int64_t latest = 0;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (copies[i].Timestamp > latest) {
      latest = copies[i].Timestamp;
      chosen = i;
    }
  }
  return chosen;
}

bool ParseSelection(const std::string& word, int64_t* value) {
  *value = 0;
  std::string s = word;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return false;
  int base = 10;
  size_t at = 0;
  bool prefixed = false;
  if (s[0] == '0' && s.size() > 1) {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') {
      base = 16, at = 2, prefixed = true;
    } else if (p == 'o') {
      base = 8, at = 2, prefixed = true;
    } else if (p == 'b') {
      base = 2, at = 2, prefixed = true;
    } else {
      base = 8, at = 1;
    }
  }
  if (prefixed && at >= s.size()) return false;
  bool underscores = false;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (size_t i = at; i < s.size(); ++i) {
    if (s[i] == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(s[i]);
    if (d >= base) return false;
    if (magnitude > 1000) {
      overflow = true;  // far outside 10 bits; keep reading digits for validity only
    } else {
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (underscores && !UnderscoresOk(s)) return false;
  constexpr int64_t kMax = 511, kMin = -512;
  if (overflow || (!negative && magnitude > static_cast<uint64_t>(kMax)) ||
      (negative && magnitude > static_cast<uint64_t>(-kMin))) {
    *value = negative ? kMin : kMax;
    return false;
  }
  *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

std::string ReadWord() {
  std::string word;
  ReadWordOfLine(&word);
  return word;
}

bool ReadWordOfLine(std::string* word) {
  word->clear();
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  std::istringstream words(line);
  words >> *word;
  return true;
}

}  // namespace zolvactl::restore
