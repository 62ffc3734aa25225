/*
 * Validates, prints and completes attribute-value pairs against a table of allowed values.
 * CheckValidAttr looks the attribute up and tries IsValidVal on its allowed texts until one admits
 * the value; the help and completion functions read the same table. ReplaceExistIDs has to run
 * before them when the table holds id placeholders, because IsValidVal compares a placeholder as a
 * plain literal.
 */
#include "zolvactl/utils/attr_table.h"

#include <fmt/format.h>

#include <regex>

#include "zolvactl/utils/args.h"
#include "zolvactl/utils/id_list.h"
#include "zolvactl/utils/numbers.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::common {

// An allowed text "m...n" is a range, and the value must then be an id list that expands without
// error between the two bounds. Bounds that do not fit 32 bits reject the value, which also keeps
// the casts to uint32_t lossless. With "0...3", the value "0-1,3" passes and "4" fails.
bool IsValidVal(const std::string& value, const std::string& allowed) {
  static const std::regex range_pattern("^([0-9]+)\\.\\.\\.([0-9]+)$");
  static const std::regex id_list(kIdListPattern);
  std::smatch m;
  if (std::regex_match(allowed, m, range_pattern)) {
    auto min = ParseUint(m[1].str(), 32);
    auto max = ParseUint(m[2].str(), 32);
    if (min.err || max.err || !std::regex_match(value, id_list)) return false;
    return !ExpandRangeIdList(value, uint32_t(min.value), uint32_t(max.value)).err;
  }
  return value == allowed;
}

std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args) {
  // With fewer than two arguments, at() throws std::out_of_range instead of yielding a message.
  const std::string& attr = args.at(0);
  const std::string& value = args.at(1);
  auto it = table.find(attr);
  if (it == table.end()) {
    std::vector<std::string> names;
    for (const auto& [name, values] : table) names.push_back(name);
    return fmt::format("Unknown attribute: {} (Expects: {})", attr, ListText(names));
  }
  for (const auto& allowed : it->second) {
    if (IsValidVal(value, allowed)) return "";
  }
  return fmt::format("Invalid {} value: {} (Expects: {})", attr, value, ListText(it->second));
}

std::string GenerateValidAttrStr(const AttrTable& table) {
  std::string out = "\n<Attribute> <Value>:";
  for (const auto& [attr, values] : table) {
    out += "\n";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i == 0) {
        out += "  " + attr + ": " + values[i] + "\n";
      } else {
        // The 4 covers the two leading blanks and the ": " of the first line, so later values line
        // up under it: "marker" has 6 characters and gets 10 blanks.
        out += std::string(CodePoints(attr) + 4, ' ') + values[i] + "\n";
      }
    }
  }
  return out;
}

Completion CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args,
                             const std::string& to_complete) {
  Completion answer;
  answer.directive = kCompNoFileComp;
  // The number of words already given picks the list: none offers attribute names, one known
  // attribute offers its values. Otherwise the answer stays empty but still keeps file names out.
  if (args.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, values] : table) names.push_back(name);
    answer.candidates = to_complete.empty() ? names : GetAllMatchedPrefix(names, to_complete);
    return answer;
  }
  auto it = table.find(args[0]);
  if (args.size() == 1 && it != table.end()) {
    if (to_complete.empty()) {
      answer.candidates = it->second;
    } else {
      answer.candidates = GetAllMatchedPrefix(it->second, to_complete);
      answer.directive = kCompNoSpace;
    }
  }
  return answer;
}

namespace {
// Removes the first `placeholder` (the last value takes its place) and appends
// `ids` when the placeholder was there.
void replace_placeholder(std::vector<std::string>& values, const std::string& placeholder,
                         const std::vector<std::string>& ids) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == placeholder) {
      // Filling the gap from the end changes the order: {"none", "<DG_ID>", "global"} with ids 0
      // and 1 becomes none, global, 0, 1. When the placeholder is itself the last value, the copy
      // changes nothing and pop_back removes it.
      values[i] = values.back();
      values.pop_back();
      values.insert(values.end(), ids.begin(), ids.end());
      return;
    }
  }
}
}  // namespace

void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids) {
  for (auto& [attr, values] : table) {
    std::vector<std::string> updated = values;
    replace_placeholder(updated, "<DG_ID>", dg_ids);
    replace_placeholder(updated, "<PD_ID>", pd_ids);
    values = std::move(updated);
  }
}

}  // namespace zolvactl::common
