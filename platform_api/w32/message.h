// System message texts (FormatMessageA with FORMAT_MESSAGE_FROM_SYSTEM): the English text of
// a Windows error number, ending with "\r\n" as the system writes it. Only the errors that
// simhost/w32 gives are known; any other number fails with ERROR_MR_MID_NOT_FOUND.
#pragma once

#include "w32/types.h"

namespace w32 {

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// Writes the text and its terminating zero into `buffer` of `size` chars and returns the
// length without the zero; 0 with the last error on failure (ERROR_INSUFFICIENT_BUFFER when
// it does not fit). Only FORMAT_MESSAGE_FROM_SYSTEM, with optional IGNORE_INSERTS and
// ARGUMENT_ARRAY, is supported; `source` and `arguments` are not used.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer,
                     DWORD size, void* arguments);

}  // namespace w32
