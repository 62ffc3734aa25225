#pragma once

#include <string>

namespace simhost {

// UTF-16 text up to its NUL to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(const char16_t* text);

}  // namespace simhost

namespace simhost {

// UTF-8 to UTF-16; an invalid byte becomes U+FFFD.
std::u16string utf8_to_utf16(const std::string& text);

}  // namespace simhost
