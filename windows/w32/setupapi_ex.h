// Windows flavour of w32/setupapi_ex.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/setupapi.h"

namespace w32 {
using ::SetupDiGetClassDevsExW;
}  // namespace w32
