/*
 * Turns a typed size into bytes in one pass over the text: number, then unit, then multiplication.
 * The number is collected by hand so that strtold never sees the unit; otherwise the "e" of "1e"
 * could be taken for an exponent instead of the exa prefix. Each refusal goes through Bad, which
 * makes a plain error without a code.
 */
#include "zolvactl/utils/byte_size.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <string>

namespace zolvactl {
namespace {

Error Bad(std::string_view text, const char* why) {
  return Error::Plain(fmt::format("parse_bytes: parsing \"{}\": {}", text, why));
}

}  // namespace

Parsed<uint64_t> ParseByteSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t start = i;
  bool digits = false, dot = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  // This also refuses a lone "." and a sign, since "-" ends the scan before a digit is seen.
  if (!digits) return {0, Bad(text, "invalid syntax")};
  std::string number(text.substr(start, i - start));
  while (i < text.size() && text[i] == ' ') ++i;
  std::string unit;
  for (; i < text.size(); ++i) unit += char(std::tolower(static_cast<unsigned char>(text[i])));
  while (!unit.empty() && unit.back() == ' ') unit.pop_back();

  static const std::string prefixes = "kmgtpe";
  double multiplier = 1;
  if (!unit.empty() && unit != "b") {
    // The position in the prefix string gives the power: "gib" has rank 2, so the multiplier is
    // 1024^3.
    size_t rank = prefixes.find(unit[0]);
    std::string rest = unit.substr(1);
    if (rank == std::string::npos) return {0, Bad(text, "unknown unit")};
    double base;
    if (rest.empty() || rest == "b") {
      base = 1000;
    } else if (rest == "i" || rest == "ib") {
      base = 1024;
    } else {
      return {0, Bad(text, "unknown unit")};
    }
    multiplier = std::pow(base, double(rank + 1));
  }
  long double value = std::strtold(number.c_str(), nullptr) * (long double)multiplier;
  // The bound is 2^64, the first value that no longer fits; passing it keeps the final cast to
  // uint64_t defined.
  if (!(value < 18446744073709551616.0L)) return {0, Bad(text, "value out of range")};
  // Integral numbers are exact even above 2^53: multiply in integers then.
  if (!dot && multiplier <= 1e18) {
    auto whole = ParseUint(number, 64);
    uint64_t m = uint64_t(multiplier);
    // The division tests for overflow before multiplying. If the integer route does not apply, the
    // floating-point value is returned.
    if (!whole.err && (m == 0 || whole.value <= UINT64_MAX / m)) return {whole.value * m, Error()};
  }
  return {uint64_t(value), Error()};
}

}  // namespace zolvactl
