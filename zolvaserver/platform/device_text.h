// Texts that devices report (identify fields, SCSI designators, storage descriptors) as valid
// UTF-8. Every text that leaves the platform layer ends up in a message or a stored record, and
// a message string that is not UTF-8 cannot be sent or stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolva {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every byte that does not belong to a well-formed UTF-8 sequence replaced by
// U+FFFD (EF BF BD); well-formed text comes back unchanged.
std::string utf8_or_replaced(std::string_view text);

// A designator as text: its bytes up to the first NUL when they are well-formed UTF-8, cut at a
// character boundary to at most `room` bytes; otherwise (binary bytes) all `size` bytes as
// upper-case hexadecimal pairs, as many as `room` holds. Binary identifiers thus stay apart.
std::string designator_text(const uint8_t* bytes, size_t size, size_t room);

}  // namespace zolva
