// The system's text of a Windows error number, through FormatMessageA: the one way the service
// and the tool read it. Shared by both flavours of w32, as administrators.h is: it names only
// w32's calls and constants (message.h of each flavour; windows/w32/message_text.h includes
// this file).
#pragma once

#include <optional>
#include <string>

#include "w32/message.h"

namespace w32 {

// The text without its line end ("The system cannot find the file specified."); nullopt when
// the system has no text for the number (each caller says so in its own words).
inline std::optional<std::string> system_message_text(DWORD error) {
  char text[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, text, sizeof text, nullptr);
  if (n == 0) return std::nullopt;
  std::string out(text, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace w32
