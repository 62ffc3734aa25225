/*
 * Supports picking one config copy out of those found on several drives: it describes the copies,
 * chooses among them and reads the user's answer. The choice itself comes from
 * zolva::choose_config_copy; the code here feeds it and turns its groups and ties into notes.
 * Indices in the texts are positions in the vector passed in, so a list must be grouped before it
 * is numbered or chosen from, not after. Input is taken a line at a time, and its first word can
 * then be parsed as a small signed number.
 */
#include "zolvactl/restore/config_choice.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "zolvactl/output/size_time_text.h"
#include "zolvaserver/ondisk/copy_choice.h"

namespace zolvactl::restore {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base, so the caller's single comparison with the base also refuses
  // characters that are no digits.
  return 99;
}

// Underscores only between digits, or right after a base prefix.
bool UnderscoresOk(const std::string& s) {
  // The last kind of character seen: '^' for the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. An underscore must follow '0' and must not come last, so
  // "1_0" and "0x_1F" pass while "_1", "1__0" and "1_" fail.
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
  // Zero counts as no time and gives an empty text instead of a date in 1970.
  return seconds == 0 ? std::string() : zvoutput::TimeText(seconds);
}

std::string CopyLine(size_t index, const ZolvaConfigInfo& info) {
  return fmt::format("{}: Device {}, UUID {}, Epoch {}, Time {}", index, info.Devpath, info.Uuid,
                     info.Config.config_epoch(), timeToString(info.Timestamp));
}

namespace {

// "Epoch 7 on 2 drives (0, 2), Epoch 6 on 1 drive (1)": the epochs of one UUID's copies,
// highest first, with the indices of the copies that hold each.
std::string EpochSpread(const std::map<uint64_t, std::vector<size_t>, std::greater<>>& epochs) {
  std::string text;
  for (const auto& [epoch, indices] : epochs) {
    if (!text.empty()) text += ", ";
    text += fmt::format("Epoch {} on {} drive{} ({})", epoch, indices.size(),
                        indices.size() == 1 ? "" : "s", fmt::join(indices, ", "));
  }
  return text;
}

}  // namespace

CopyChoice ChooseNewest(const std::vector<ZolvaConfigInfo>& copies) {
  std::vector<zolva::CopyCandidate> candidates;
  for (const ZolvaConfigInfo& c : copies) {
    // Candidates keep the order of the copies, so an index in the result is also an index into
    // copies.
    candidates.push_back(zolva::CopyCandidate{c.Uuid, c.Config.config_epoch(), c.Timestamp});
  }
  const zolva::CopyChoiceResult result = zolva::choose_config_copy(candidates);
  CopyChoice choice;
  // Without a chosen copy the field keeps its default; the caller must allow for that, and tied
  // lists the groups that drew.
  if (result.chosen) choice.chosen = *result.chosen;
  for (const zolva::CopyGroup& group : result.groups) {
    std::map<uint64_t, std::vector<size_t>, std::greater<>> epochs;
    for (size_t i : group.copies) epochs[copies[i].Config.config_epoch()].push_back(i);
    // The map has one key per distinct epoch, so a second key means that copies of the same config
    // differ.
    if (epochs.size() > 1) {
      choice.notes.push_back(fmt::format(
          "The copies of config UUID {} disagree: {}. The highest epoch is the newest config.",
          group.uuid, EpochSpread(epochs)));
    }
  }
  if (result.groups.size() > 1) {
    choice.notes.push_back(fmt::format(
        "The drives hold {} different configs (UUIDs); their epochs count different saves, "
        "so the config that most drives carry is the one of this machine.",
        result.groups.size()));
  }
  // Ties are given as positions in the list of groups, not of copies.
  for (size_t g : result.tied) {
    const zolva::CopyGroup& group = result.groups[g];
    choice.tied.push_back(fmt::format("config {} on {} drive{} ({})", group.uuid,
                                      group.copies.size(), group.copies.size() == 1 ? "" : "s",
                                      fmt::join(group.copies, ", ")));
  }
  return choice;
}

std::vector<ZolvaConfigInfo> GroupByUuid(std::vector<ZolvaConfigInfo> copies) {
  // The UUIDs in order of first appearance, which becomes the order of the groups.
  std::vector<std::string> order;
  for (const ZolvaConfigInfo& c : copies) {
    if (std::find(order.begin(), order.end(), c.Uuid) == order.end()) order.push_back(c.Uuid);
  }
  // The sort must be stable to keep the given order inside a group: UUIDs A, B, A become A, A, B
  // with the two A copies in their old sequence.
  std::stable_sort(copies.begin(), copies.end(),
                   [&order](const ZolvaConfigInfo& a, const ZolvaConfigInfo& b) {
                     return std::find(order.begin(), order.end(), a.Uuid) <
                            std::find(order.begin(), order.end(), b.Uuid);
                   });
  return copies;
}

std::string GroupHeading(const std::string& uuid, size_t drives) {
  return fmt::format("Config {} ({} drive{}):", uuid, drives, drives == 1 ? "" : "s");
}

// Reads a whole number from -512 to 511 with an optional sign and the prefixes 0x, 0o, 0b or a
// bare leading 0 for octal: "0x1F" gives 31 and "017" gives 15. On false the value is 0 for
// malformed text but the nearest limit for a number out of range, so "600" leaves 511; test the
// result before using the value.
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
  // A lone "0" is not taken as a prefix and stays decimal.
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
  // A prefix with nothing after it, such as "0x", is not a number.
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
    // Growth stops once the value passes 1000, so no length of input can overflow it, yet a later
    // bad character still makes the text malformed.
    if (magnitude > 1000) {
      overflow = true;  // far outside 10 bits; keep reading digits for validity only
    } else {
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  // Checked before the range, so a misplaced underscore leaves 0 rather than a limit.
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

// End of input and a blank line both give an empty word here; call ReadWordOfLine where the
// difference matters.
std::string ReadWord() {
  std::string word;
  ReadWordOfLine(&word);
  return word;
}

bool ReadWordOfLine(std::string* word) {
  word->clear();
  std::string line;
  // The whole line is consumed, so for "2 yes" the word is "2" and the rest cannot answer the next
  // question. A blank line returns true with an empty word; false means no line could be read.
  if (!std::getline(std::cin, line)) return false;
  std::istringstream words(line);
  words >> *word;
  return true;
}

}  // namespace zolvactl::restore
