/*
 * Parses numbers and booleans without exceptions, returning a value together with an error. The
 * integer parsers share accumulate, which builds an unsigned magnitude under a limit and tells bad
 * syntax apart from overflow; signed_parse puts sign and base handling in front of it. On failure
 * the value is zero or false, so callers have to look at the error first. The calendar check
 * stands apart and works on numbers already parsed.
 */
#include "zolvactl/utils/numbers.h"

#include <fmt/format.h>

#include <limits>

namespace zolvactl {
namespace {

Error syntax_error(const char* routine, std::string_view text) {
  return Error::Plain(fmt::format("{}: parsing \"{}\": invalid syntax", routine, text));
}
Error range_error(const char* routine, std::string_view text) {
  return Error::Plain(fmt::format("{}: parsing \"{}\": value out of range", routine, text));
}

// Digits of `text` in `base` into `out`; false on a bad digit or an empty text,
// sets `overflow` when the value passes `limit`.
bool accumulate(std::string_view text, unsigned base, uint64_t limit, uint64_t& out,
                bool& overflow) {
  if (text.empty()) return false;
  uint64_t value = 0;
  overflow = false;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = unsigned(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = unsigned(c - 'A') + 10;
    } else {
      return false;
    }
    if (digit >= base) return false;
    // After an overflow the value stays frozen but the scan goes on, so a bad character later in
    // the text is still reported as invalid syntax rather than as out of range.
    if (!overflow) {
      // Tested by division before multiplying, so the 64-bit value itself cannot wrap. With limit
      // 127 and base 10, 12 followed by 7 passes since (127 - 7) / 10 is 12; 12 followed by 8
      // fails since 119 / 10 is 11.
      if (digit > limit || value > (limit - digit) / base) {
        overflow = true;
      } else {
        value = value * base + digit;
      }
    }
  }
  out = value;
  return true;
}

Parsed<int64_t> signed_parse(const char* routine, std::string_view text, int bits, bool any_base) {
  std::string_view body = text;
  bool negative = false;
  // One sign at most is removed; in "--1" the second dash reaches accumulate and is refused.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  unsigned base = 10;
  // A lone "0" is left to base 10, as there is no second character to inspect. "0x" leaves an
  // empty body, which accumulate rejects.
  if (any_base && body.size() > 1 && body[0] == '0') {
    char p = body[1];
    if (p == 'x' || p == 'X') {
      base = 16, body.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, body.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, body.remove_prefix(2);
    } else {
      base = 8, body.remove_prefix(1);
    }
  }
  const uint64_t max_pos = (uint64_t(1) << (bits - 1)) - 1;
  // Two's complement reaches one further below zero: 8 bits allow 127 upwards and 128 downwards.
  const uint64_t limit = negative ? max_pos + 1 : max_pos;
  uint64_t magnitude = 0;
  bool overflow = false;
  if (!accumulate(body, base, limit, magnitude, overflow)) return {0, syntax_error(routine, text)};
  if (overflow) return {0, range_error(routine, text)};
  // Negated while unsigned, because the magnitude of the smallest 64-bit number has no positive
  // int64_t counterpart.
  int64_t value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  return {value, Error()};
}

}  // namespace

Parsed<int64_t> ParseInt(std::string_view text, int bits) {
  return signed_parse("parse_int", text, bits, false);
}

Parsed<int64_t> ParseIntAnyBase(std::string_view text, int bits) {
  return signed_parse("parse_int", text, bits, true);
}

Parsed<uint64_t> ParseUint(std::string_view text, int bits) {
  const uint64_t limit =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  uint64_t value = 0;
  bool overflow = false;
  if (!accumulate(text, 10, limit, value, overflow)) {
    return {0, syntax_error("parse_uint", text)};
  }
  if (overflow) return {0, range_error("parse_uint", text)};
  return {value, Error()};
}

Parsed<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return {true, Error()};
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return {false, Error()};
  }
  return {false, syntax_error("parse_bool", text)};
}

bool IsCalendarDate(int64_t year, int64_t month, int64_t day) {
  // The month must be checked before it indexes kDays below.
  if (year < kMinDateYear || year > kMaxDateYear || month < 1 || month > 12 || day < 1) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year through the division by 400; 2200 is divisible by 100 but not by 400 and
  // is none.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int64_t last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

}  // namespace zolvactl
