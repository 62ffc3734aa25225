// Decimal number parsing with the tool's error texts. Every failure names the
// parsing routine and the text, e.g. `parse_int: parsing "x": invalid syntax`;
// the flag parser and the range checks wrap these texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zolvactl/utils/error.h"

namespace zolvactl {

template <class T>
struct Parsed {
  T value{};
  Error err;
};

// A decimal integer with an optional leading sign that fits `bits` (8 to 64).
Parsed<int64_t> ParseInt(std::string_view text, int bits = 64);
// A decimal integer without sign that fits `bits` (8 to 64).
Parsed<uint64_t> ParseUint(std::string_view text, int bits = 64);
// true/false in the usual spellings: 1 t T TRUE true True, 0 f F FALSE false False.
Parsed<bool> ParseBool(std::string_view text);
// A number with an optional base prefix (0x, 0o or a leading 0, 0b) and sign
// that fits `bits`; used where the tool reads a typed selection.
Parsed<int64_t> ParseIntAnyBase(std::string_view text, int bits);

// Whether year/month/day names a day of the calendar within the years the tool's dates may
// take (kMinDateYear to kMaxDateYear): nothing is carried over (13/99 is no date).
inline constexpr int64_t kMinDateYear = 1970;
inline constexpr int64_t kMaxDateYear = 9999;
bool IsCalendarDate(int64_t year, int64_t month, int64_t day);

}  // namespace zolvactl
