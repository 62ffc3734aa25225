/*
 * Converts text between narrow code pages and UTF-16 with the two-call pattern of the Windows API:
 * the first call, with no output buffer, measures the result, and the second fills a string of
 * that size.
 */
#include "zolvaserver/platform/wide_text.h"

#include <cstring>

#include "w32/w32.h"

namespace zolva {

w32::wstring utf8_to_wide(const char* text, w32::UINT code_page) {
  if (!text || !*text) return {};
  const int bytes = static_cast<int>(std::strlen(text));
  int chars = w32::MultiByteToWideChar(code_page, 0, text, bytes, nullptr, 0);
  if (chars <= 0) return {};
  w32::wstring out(static_cast<size_t>(chars), W('\0'));
  chars = w32::MultiByteToWideChar(code_page, 0, text, bytes, out.data(), chars);
  // The input length was passed without the NUL, so none is counted in the result. A failed second
  // call shrinks the text to empty instead of returning the filler NULs.
  out.resize(chars > 0 ? static_cast<size_t>(chars) : 0);
  return out;
}

std::string wide_to_utf8(const w32::WCHAR* text, w32::UINT code_page) {
  if (!text || !*text) return {};
  int chars = 0;
  while (text[chars]) ++chars;
  int bytes = w32::WideCharToMultiByte(code_page, 0, text, chars, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  bytes = w32::WideCharToMultiByte(code_page, 0, text, chars, out.data(), bytes, nullptr, nullptr);
  out.resize(bytes > 0 ? static_cast<size_t>(bytes) : 0);
  return out;
}

}  // namespace zolva
