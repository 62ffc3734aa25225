/*
 * Checks command arguments, expands id ranges and filters completion candidates by plain string
 * comparison. The check functions build a message for the first problem they meet, while range
 * expansion returns its ids and its error together. Nothing is kept between calls except one
 * compiled pattern.
 */
#include "zolvactl/utils/args.h"

#include <fmt/format.h>

#include <regex>

#include "zolvactl/utils/text.h"
#include "zolvaserver/common/drive_guid.h"

namespace zolvactl::common {

std::string CheckValidPrefix(const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    bool ok = false;
    for (const auto& prefix : prefixes) ok = ok || StartsWith(arg, prefix);
    if (!ok) return fmt::format("Invalid prefix: {} (Expects: {})", arg, ListText(prefixes));
  }
  return "";
}

Ids<std::string> ExpandRangeArg(const std::vector<std::string>& ranged_prefixes,
                                const std::string& arg, uint32_t min, uint32_t max) {
  static const std::regex id_list(kIdListPattern);
  for (const auto& prefix : ranged_prefixes) {
    if (!StartsWith(arg, prefix) || !std::regex_match(arg.substr(prefix.size()), id_list)) {
      continue;
    }
    // The cut is at the first digit of the whole argument, so /dev/nvme0-2 gives the lead
    // /dev/nvme and the list 0-2. A ranged prefix must therefore hold no digit itself.
    size_t digits_at = arg.find_first_of("0123456789");
    std::string lead = arg.substr(0, digits_at);
    auto expanded = ExpandRangeIdList(arg.substr(digits_at), min, max);
    if (expanded.err) return {{}, expanded.err};
    Ids<std::string> result;
    for (uint32_t id : expanded.ids) result.ids.push_back(lead + std::to_string(id));
    return result;
  }
  return {{arg}, Error()};
}

std::string MinArgs(const std::vector<std::string>& args, size_t n) {
  return args.size() >= n ? "" : fmt::format("Requires at least {} argument(s)", n);
}

std::string ExactArgs(const std::vector<std::string>& args, size_t n) {
  return args.size() == n ? "" : fmt::format("Requires exactly {} argument(s)", n);
}

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates,
                                             const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (StartsWith(c, prefix)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates,
                                         const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i] == arg) {
        // Removing b from a, b, c, d gives a, d, c. One given argument removes one equal
        // candidate, so a duplicate stays until it is given again.
        candidates[i] = candidates.back();
        candidates.pop_back();
        break;
      }
    }
  }
  return candidates;
}

bool IsValidGUID(const std::string& text) {
  return zolva::is_drive_key_guid(text);
}

}  // namespace zolvactl::common
