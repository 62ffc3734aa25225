// Windows flavour of w32/toolhelp.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(TH32CS_SNAPPROCESS)
#undef TH32CS_SNAPPROCESS
ZOLVA_W32_NAME(TH32CS_SNAPPROCESS)

namespace w32 {
using ::CreateToolhelp32Snapshot;
using ::Process32First;
using ::Process32Next;
using ::PROCESSENTRY32;
}  // namespace w32
