// Windows flavour of w32/text.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

namespace w32 {
using ::MultiByteToWideChar;
using ::WideCharToMultiByte;
}  // namespace w32
