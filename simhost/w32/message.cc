/*
 * Turns a Windows error number into its English text from a fixed table, in the way FormatMessageA
 * does for system messages. A call checks its flags, searches the table and copies the text with a
 * line end into the caller's buffer. Every failure returns 0 with the last error set and leaves
 * the buffer untouched.
 */
#include "w32/message.h"

#include <cstring>
#include <string_view>

#include "w32/errors.h"
#include "w32/files.h"

namespace w32 {
namespace {

struct Text {
  DWORD id;
  const char* text;
};

// Searched from the top, so order does not matter, but a repeated number would never be reached.
// Texts carry no line end, as FormatMessageA adds it.
constexpr Text kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {23, "Data error (cyclic redundancy check)."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {27, "The drive cannot find the sector requested."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {55, "The specified network resource or device is no longer available."},
    {87, "The parameter is incorrect."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {222, "The file type being saved or retrieved has been blocked."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {259, "No more data is available."},
    {1004, "Invalid flags."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1167, "The device is not connected."},
    {1168, "Element not found."},
    {1210, "The format of the specified computer name is invalid."},
    {1784, "The supplied user buffer is not valid for the requested operation."},
    {1921, "The name of the file cannot be resolved by the system."},
    {0xE0000203, "There is no driver selected for the device information set or element."},
    {0xE000020B, "The device instance does not exist in the hardware tree."},
    {0xE000021B, "The requested device interface is not present in the system."},
};

}  // namespace

// The source, language and argument parameters are ignored. The result counts characters without
// the closing null.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPSTR buffer, DWORD size,
                     void*) {
  constexpr DWORD kSupported =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  // Other flags are refused, not ignored: with FORMAT_MESSAGE_ALLOCATE_BUFFER, for one, buffer
  // would be the address of a pointer and not room for text.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & ~kSupported) || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (const auto& t : kTexts) {
    if (t.id != message_id) continue;
    const std::string text = std::string(t.text) + "\r\n";
    // The closing null needs room too: "Access is denied." has 17 characters, 19 with the line
    // end, so size must be at least 20 and the call returns 19.
    if (text.size() + 1 > size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
  }
  SetLastError(ERROR_MR_MID_NOT_FOUND);
  return 0;
}

}  // namespace w32
