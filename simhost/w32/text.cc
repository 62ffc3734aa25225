/*
 * Converts between UTF-8 and UTF-16 behind the Win32 signatures. Both directions check arguments,
 * then flags, then convert the whole input into a temporary string, and touch the caller's buffer
 * only once the result is known to fit. Failures return 0 with the reason in the last error.
 */
#include "w32/text.h"

#include <cstring>
#include <string>

#include "simhost/w32/internal.h"

namespace w32 {
namespace {

// CP_ACP counts as UTF-8 here, so the "ANSI" code page never means a legacy one.
bool utf8_page(UINT cp) {
  return cp == CP_UTF8 || cp == CP_ACP;
}

template <class C>
size_t length_of(const C* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int text_bytes, LPWSTR out,
                        int out_chars) {
  if (!utf8_page(code_page) || !text || text_bytes == 0 || text_bytes < -1 || out_chars < 0 ||
      (out_chars > 0 && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags & ~MB_ERR_INVALID_CHARS) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // With -1 the terminator is part of the input, so it is converted and counted; an explicit
  // length gets no terminator added.
  size_t n = text_bytes == -1 ? std::strlen(text) + 1 : static_cast<size_t>(text_bytes);
  std::string_view in(text, n);
  std::u16string wide;
  for (size_t i = 0; i < in.size();) {
    uint32_t cp;
    size_t len = detail::decode_utf8(in, i, &cp);
    if (len == 0) {
      if (flags & MB_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      // Without the strict flag one bad byte becomes one U+FFFD and decoding resumes at the next
      // byte.
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits (0x3D) give 0xD83D, the low ten (0x200) give
      // 0xDE00.
      cp -= 0x10000;
      wide += static_cast<char16_t>(0xD800 + (cp >> 10));
      wide += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      wide += static_cast<char16_t>(cp);
    }
  }
  if (out_chars == 0) return static_cast<int>(wide.size());
  if (wide.size() > static_cast<size_t>(out_chars)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, wide.data(), wide.size() * sizeof(WCHAR));
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR text, int text_chars, LPSTR out,
                        int out_bytes, LPCSTR default_char, BOOL* used_default_char) {
  if (!utf8_page(code_page) || !text || text_chars == 0 || text_chars < -1 || out_bytes < 0 ||
      (out_bytes > 0 && !out) || (code_page == CP_UTF8 && (default_char || used_default_char))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags & ~WC_ERR_INVALID_CHARS) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t n = text_chars == -1 ? length_of(text) + 1 : static_cast<size_t>(text_chars);
  std::u16string_view in(text, n);
  // Checked before converting, because detail::narrow replaces a lone surrogate instead of
  // reporting it.
  if (flags & WC_ERR_INVALID_CHARS) {
    for (size_t i = 0; i < in.size(); ++i) {
      char16_t c = in[i];
      bool high = c >= 0xD800 && c < 0xDC00, low = c >= 0xDC00 && c < 0xE000;
      if (high && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
        // Step over the low half, or the next round would take it for a lone one.
        ++i;
      } else if (high || low) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
    }
  }
  std::string narrow = detail::narrow(in);
  if (out_bytes == 0) return static_cast<int>(narrow.size());
  if (narrow.size() > static_cast<size_t>(out_bytes)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, narrow.data(), narrow.size());
  return static_cast<int>(narrow.size());
}

}  // namespace w32
