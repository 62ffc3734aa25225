// Text conversion between narrow code pages and UTF-16. CP_UTF8 and CP_ACP (the simulated
// machine's system code page, which is UTF-8) are supported; any other code page fails with
// ERROR_INVALID_PARAMETER. A length of -1 means the text is NUL-terminated and the NUL is
// converted too. With an output size of 0 the calls return the size needed. Invalid input
// becomes U+FFFD unless MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS asks for
// ERROR_NO_UNICODE_TRANSLATION. A short output buffer fails with ERROR_INSUFFICIENT_BUFFER.
#pragma once

#include "w32/types.h"

namespace w32 {

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int text_bytes, LPWSTR out,
                        int out_chars);
// For CP_UTF8 default_char and used_default_char must be null (ERROR_INVALID_PARAMETER).
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR text, int text_chars, LPSTR out,
                        int out_bytes, LPCSTR default_char, BOOL* used_default_char);

}  // namespace w32
