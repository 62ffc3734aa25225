// The id-list grammar shared by the commands: items separated by ",", each a
// decimal id or a range "m-n" (both ends included), e.g. 0-3,5. The functions
// are pure; callers turn an error into their own status error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zolvactl/utils/error.h"

namespace zolvactl::common {

// The anchored grammar of a whole id-list argument.
extern const char* const kIdListPattern;

// The plain error of the range checks: its text only, no status code.
inline Error GeneralError(std::string message) {
  return Error::Plain(std::move(message));
}

template <class T>
struct Ids {
  std::vector<T> ids;
  Error err;
};

// A decimal (sign allowed) that lies within min and max. The error texts name the bounds
// ("Min=0, Max=31"); `shown_max`, when given, is the Max they name: the largest ordinary id
// where ids above it up to max have a meaning of their own that the caller reports.
struct RangedId {
  uint32_t id = 0;
  Error err;
};
RangedId RangedAtoi(const std::string& text, uint32_t min, uint32_t max,
                    std::optional<uint32_t> shown_max = std::nullopt);
// One item: a range "m-n" with min <= m <= n <= max, or one id.
Ids<uint32_t> ExpandRangeId(const std::string& text, uint32_t min, uint32_t max,
                            std::optional<uint32_t> shown_max = std::nullopt);
// One comma list; duplicates stay.
Ids<uint32_t> ExpandRangeIdList(const std::string& text, uint32_t min, uint32_t max,
                                std::optional<uint32_t> shown_max = std::nullopt);
// Several arguments; repeated ids removed, first occurrence kept.
Ids<uint32_t> ExpandRangeIdListArgs(const std::vector<std::string>& args, uint32_t min,
                                    uint32_t max, std::optional<uint32_t> shown_max = std::nullopt);

// Lists of filter ids ("0-2", "5"); order of first appearance, no repeats. An
// error's text is the offending argument. A range may cover at most
// kMaxRangeSpan ids.
inline constexpr uint64_t kMaxRangeSpan = 4096;
Ids<int32_t> ParseRangedStr2Int32(const std::vector<std::string>& args);
Ids<uint32_t> ParseRangedStr2Uint32(const std::vector<std::string>& args);

// The same for arguments that a command acts on or filters by: an argument that names ids
// but expands to none by itself (a range whose end lies below its start) is an error "no ids
// in <argument>" instead of adding nothing.
Ids<int32_t> ParseNonEmptyRangedStr2Int32(const std::vector<std::string>& args);
Ids<uint32_t> ParseNonEmptyRangedStr2Uint32(const std::vector<std::string>& args);

}  // namespace zolvactl::common
