// Conversions between narrow text and Windows wide text (UTF-16), which every wide-character
// Windows call of the platform layer goes through. Callers pass CP_UTF8.
#pragma once

#include <string>

#include "w32/types.h"

namespace zolva {

// Converts a NUL-terminated text up to its NUL; an empty text (or a failed conversion) gives an
// empty string.
w32::wstring utf8_to_wide(const char* text, w32::UINT code_page);
std::string wide_to_utf8(const w32::WCHAR* text, w32::UINT code_page);

}  // namespace zolva
