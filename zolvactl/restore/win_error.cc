#include "zolvactl/restore/win_error.h"

#include <fmt/format.h>

#include "simhost/w32/message.h"

namespace zolvactl::restore {

std::string WinErrorText(uint32_t error) {
  char buffer[512];
  w32::DWORD n =
      w32::FormatMessageA(w32::FORMAT_MESSAGE_FROM_SYSTEM | w32::FORMAT_MESSAGE_ARGUMENT_ARRAY |
                              w32::FORMAT_MESSAGE_IGNORE_INSERTS,
                          nullptr, error, 0, buffer, sizeof buffer, nullptr);
  if (n == 0) return fmt::format("winapi error #{}", error);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) --n;
  return std::string(buffer, n);
}

}  // namespace zolvactl::restore
