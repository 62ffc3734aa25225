// Windows flavour of w32/shell.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

namespace w32 {
using ::SHGetSpecialFolderPathA;
}  // namespace w32
