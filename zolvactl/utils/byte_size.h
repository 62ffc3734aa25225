// Byte sizes typed by the user: a decimal number (a fraction allowed) with an
// optional unit, blanks between allowed. k, M, G, T, P, E with or without a
// trailing B are powers of 1000; Ki, Mi, Gi, Ti, Pi, Ei with or without a
// trailing B are powers of 1024; case does not matter; no unit (or B) means
// bytes. "10G" = 10^10, "100MiB" = 104857600, "1.5kB" = 1500.
#pragma once

#include <cstdint>
#include <string_view>

#include "zolvactl/utils/numbers.h"

namespace zolvactl {

// Fractions of a byte are dropped. Failure texts name the routine and the text:
// `parse_bytes: parsing "10X": unknown unit`.
Parsed<uint64_t> ParseByteSize(std::string_view text);

}  // namespace zolvactl
