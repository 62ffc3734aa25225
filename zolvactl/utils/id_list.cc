/*
 * Turns typed id lists into vectors of numbers, in two families that both build on the number
 * parsers. The bounded one nests: the argument list calls the comma list, that calls the single
 * item, and a plain id ends in RangedAtoi; the first error travels up with no ids. The filter
 * family knows no bounds but the width of its integer type and caps the length of a range instead;
 * its NonEmpty wrappers run the same parser again for each argument. Where repeats are dropped, a
 * set of seen ids kept beside the result preserves the order of first appearance.
 */
#include "zolvactl/utils/id_list.h"

#include <fmt/format.h>

#include <regex>
#include <unordered_set>

#include "zolvactl/utils/numbers.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::common {

// Checks the form only: 5-2 matches although its end lies below its start, and no bounds are
// applied.
const char* const kIdListPattern = "^([0-9]+|[0-9]+-[0-9]+)(,([0-9]+|[0-9]+-[0-9]+))*$";

namespace {

bool all_digits(const std::string& text) {
  // Without this, "-1" would pass as a range whose part before the dash is empty.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Appends the ids not yet seen.
template <class T>
void add_unique(std::vector<T>& out, std::unordered_set<T>& seen, T id) {
  if (seen.insert(id).second) out.push_back(id);
}

template <class T>
bool add_range(std::vector<T>& out, std::unordered_set<T>& seen, int64_t start, int64_t end) {
  // A backward range adds nothing and still succeeds; testing the order first also keeps a
  // negative difference out of the unsigned cast. The difference is one less than the count, so
  // 0-4095 (4096 ids) passes and 0-4096 is refused before an id is added.
  if (end >= start && uint64_t(end - start) >= kMaxRangeSpan) return false;
  // The 64-bit counter can step past the largest T, so a range ending at 2147483647 stops.
  for (int64_t id = start; id <= end; ++id) add_unique(out, seen, T(id));
  return true;
}

}  // namespace

RangedId RangedAtoi(const std::string& text, uint32_t min, uint32_t max,
                    std::optional<uint32_t> shown_max) {
  auto parsed = ParseInt(text, 64);
  if (parsed.err) return {0, parsed.err};
  // Compared as the number typed, so -1 and 4294967296 are out of range rather
  // than wrapped into it.
  if (parsed.value < int64_t(min) || parsed.value > int64_t(max)) {
    return {0, GeneralError(fmt::format("Out of range: Min={}, Max={}, Input={}", min,
                                        shown_max.value_or(max), parsed.value))};
  }
  return {uint32_t(parsed.value), Error()};
}

Ids<uint32_t> ExpandRangeId(const std::string& text, uint32_t min, uint32_t max,
                            std::optional<uint32_t> shown_max) {
  size_t dash = text.find('-');
  // Only digits on both sides of the first dash make a range. "-1" and "1-2-3" go on to
  // RangedAtoi, which calls the first out of range and the second invalid syntax.
  if (dash != std::string::npos && all_digits(text.substr(0, dash)) &&
      all_digits(text.substr(dash + 1))) {
    auto start = ParseUint(text.substr(0, dash));
    auto end = ParseUint(text.substr(dash + 1));
    // This has to come before the loop: it confines the ids to min through max, so the casts to 32
    // bits lose nothing.
    if (start.err || end.err || start.value > end.value || start.value < min || end.value > max) {
      return {{},
              GeneralError(fmt::format("Invalid ID range: Min={}, Max={}, Input={}", min,
                                       shown_max.value_or(max), text))};
    }
    Ids<uint32_t> result;
    for (uint64_t id = start.value; id <= end.value; ++id) result.ids.push_back(uint32_t(id));
    return result;
  }
  auto single = RangedAtoi(text, min, max, shown_max);
  if (single.err) return {{}, single.err};
  return {{single.id}, Error()};
}

Ids<uint32_t> ExpandRangeIdList(const std::string& text, uint32_t min, uint32_t max,
                                std::optional<uint32_t> shown_max) {
  Ids<uint32_t> result;
  for (const auto& piece : Split(text, ",")) {
    auto expanded = ExpandRangeId(piece, min, max, shown_max);
    // One bad item discards the ids of the items before it.
    if (expanded.err) return {{}, expanded.err};
    result.ids.insert(result.ids.end(), expanded.ids.begin(), expanded.ids.end());
  }
  return result;
}

Ids<uint32_t> ExpandRangeIdListArgs(const std::vector<std::string>& args, uint32_t min,
                                    uint32_t max, std::optional<uint32_t> shown_max) {
  Ids<uint32_t> result;
  std::unordered_set<uint32_t> seen;
  for (const auto& arg : args) {
    auto expanded = ExpandRangeIdList(arg, min, max, shown_max);
    if (expanded.err) return {{}, expanded.err};
    for (uint32_t id : expanded.ids) add_unique(result.ids, seen, id);
  }
  return result;
}

Ids<int32_t> ParseRangedStr2Int32(const std::vector<std::string>& args) {
  static const std::regex range("^(\\d+)-(\\d+)$");
  static const std::regex digit("\\d");
  Ids<int32_t> result;
  std::unordered_set<int32_t> seen;
  for (const auto& arg : args) {
    std::smatch m;
    // The whole argument must match, so "-1" and "1-2-3" reach ParseInt below, which takes the
    // sign of the first and refuses the second.
    if (std::regex_match(arg, m, range)) {
      auto start = ParseInt(m[1].str(), 32);
      auto end = ParseInt(m[2].str(), 32);
      if (start.err || end.err || !add_range(result.ids, seen, start.value, end.value)) {
        return {{}, GeneralError(arg)};
      }
      continue;
    }
    if (!std::regex_search(arg, digit)) return {{}, GeneralError(arg)};
    auto single = ParseInt(arg, 32);
    if (single.err) return {{}, GeneralError(arg)};
    add_unique(result.ids, seen, int32_t(single.value));
  }
  return result;
}

Ids<uint32_t> ParseRangedStr2Uint32(const std::vector<std::string>& args) {
  static const std::regex range("\\d+-\\d+");
  static const std::regex digits("\\d+");
  Ids<uint32_t> result;
  std::unordered_set<uint32_t> seen;
  for (const auto& arg : args) {
    // A search, not a whole match as in the signed parser: "x1-3" gives 1, 2, 3.
    if (std::regex_search(arg, range)) {
      std::vector<std::string> runs;
      for (auto it = std::sregex_iterator(arg.begin(), arg.end(), digits);
           it != std::sregex_iterator(); ++it) {
        runs.push_back(it->str());
      }
      // Digit runs are counted over the whole argument, so "1-2-3" is refused rather than read as
      // 1-2.
      if (runs.size() != 2) return {{}, GeneralError(arg)};
      auto start = ParseUint(runs[0], 32);
      auto end = ParseUint(runs[1], 32);
      if (start.err || end.err ||
          !add_range(result.ids, seen, int64_t(start.value), int64_t(end.value))) {
        return {{}, GeneralError(arg)};
      }
      continue;
    }
    auto single = ParseUint(arg, 32);
    if (single.err) return {{}, GeneralError(arg)};
    add_unique(result.ids, seen, uint32_t(single.value));
  }
  return result;
}

namespace {

template <class T>
Ids<T> NonEmpty(const std::vector<std::string>& args,
                Ids<T> (*parse)(const std::vector<std::string>&)) {
  // The joint parse comes first so that a parse error in a later argument wins over an empty range
  // in an earlier one.
  Ids<T> all = parse(args);
  if (all.err) return all;
  for (const auto& arg : args) {
    // Each argument is parsed alone because a repeat adds nothing to the joint result: after
    // "0-2", the argument "1" would look empty there.
    if (parse({arg}).ids.empty()) return {{}, GeneralError("no ids in " + arg)};
  }
  return all;
}

}  // namespace

Ids<int32_t> ParseNonEmptyRangedStr2Int32(const std::vector<std::string>& args) {
  return NonEmpty<int32_t>(args, ParseRangedStr2Int32);
}

Ids<uint32_t> ParseNonEmptyRangedStr2Uint32(const std::vector<std::string>& args) {
  return NonEmpty<uint32_t>(args, ParseRangedStr2Uint32);
}

}  // namespace zolvactl::common
