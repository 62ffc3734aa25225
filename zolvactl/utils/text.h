// Small text helpers shared by the tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolvactl {

// Removes blanks, tabs, carriage returns, line feeds, vertical tabs and form feeds.
std::string TrimSpace(std::string_view text);
// Removes trailing blanks only (the model names of drives).
std::string TrimRightBlanks(std::string_view text);
std::vector<std::string> Split(std::string_view text, std::string_view separator);
std::string Join(const std::vector<std::string>& items, std::string_view separator);
// A list in the tool's message form: the items separated by blanks inside
// square brackets, e.g. [low normal high].
std::string ListText(const std::vector<std::string>& items);
template <class Int>
std::string ListText(const std::vector<Int>& ids) {
  std::vector<std::string> items;
  items.reserve(ids.size());
  for (Int id : ids) items.push_back(std::to_string(id));
  return ListText(items);
}
bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);
// Number of code points of UTF-8 text (display width for the tables).
size_t CodePoints(std::string_view text);
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF): protobuf carries text fields only so.
bool ValidUtf8(std::string_view text);
// The text with every byte that is not part of well-formed UTF-8 written as \xNN.
std::string EscapeInvalidUtf8(std::string_view text);
// The text with its first letter in capitals (ASCII).
std::string CapitalizeFirst(std::string_view text);
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// An id as the tables and descriptions show it: "N/A" for -1 (a drive of no group, a drive
// without a slot), else the id in decimal.
std::string IdOrNA(int64_t id);

}  // namespace zolvactl
