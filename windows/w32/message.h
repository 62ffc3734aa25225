// Windows flavour of w32/message.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(FORMAT_MESSAGE_ARGUMENT_ARRAY)
#undef FORMAT_MESSAGE_ARGUMENT_ARRAY
ZOLVA_W32_NAME(FORMAT_MESSAGE_ARGUMENT_ARRAY)
ZOLVA_W32_KEEP(FORMAT_MESSAGE_FROM_SYSTEM)
#undef FORMAT_MESSAGE_FROM_SYSTEM
ZOLVA_W32_NAME(FORMAT_MESSAGE_FROM_SYSTEM)
ZOLVA_W32_KEEP(FORMAT_MESSAGE_IGNORE_INSERTS)
#undef FORMAT_MESSAGE_IGNORE_INSERTS
ZOLVA_W32_NAME(FORMAT_MESSAGE_IGNORE_INSERTS)

namespace w32 {
using ::FormatMessageA;
}  // namespace w32
