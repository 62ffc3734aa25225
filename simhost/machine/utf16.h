// UTF-16 text of the simulated machine (the Windows API's wide strings, REG_SZ data) to and
// from UTF-8: the one decoder of the simulator.
#pragma once

#include <string>
#include <string_view>

namespace simhost {

// UTF-16 text to UTF-8, every unit of `text` (a NUL-terminated string passed as a pointer ends
// at its NUL). A high surrogate joins the low one that follows it; an unpaired surrogate
// becomes U+FFFD, and the unit after a lone high one is read for itself.
std::string utf16_to_utf8(std::u16string_view text);

// UTF-8 to UTF-16; an invalid byte becomes U+FFFD.
std::u16string utf8_to_utf16(const std::string& text);

}  // namespace simhost
