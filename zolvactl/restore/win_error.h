// The text of a Windows error number as the tool prints it: the system message without its
// line end ("The system cannot find the file specified."), or "winapi error #N" for a number
// the system has no text for.
#pragma once

#include <cstdint>
#include <string>

namespace zolvactl::restore {

std::string WinErrorText(uint32_t error);

}  // namespace zolvactl::restore
