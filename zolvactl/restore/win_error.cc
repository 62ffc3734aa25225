/*
 * Looks up the system's message and formats the number only when the lookup returns nothing.
 */
#include "zolvactl/restore/win_error.h"

#include <fmt/format.h>

#include "w32/message_text.h"

namespace zolvactl::restore {

std::string WinErrorText(uint32_t error) {
  if (auto text = w32::system_message_text(error)) return *text;
  return fmt::format("winapi error #{}", error);
}

}  // namespace zolvactl::restore
