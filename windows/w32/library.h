// Windows flavour of w32/library.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(LOAD_LIBRARY_SEARCH_APPLICATION_DIR)
#undef LOAD_LIBRARY_SEARCH_APPLICATION_DIR
ZOLVA_W32_NAME(LOAD_LIBRARY_SEARCH_APPLICATION_DIR)
ZOLVA_W32_KEEP(LOAD_LIBRARY_SEARCH_SYSTEM32)
#undef LOAD_LIBRARY_SEARCH_SYSTEM32
ZOLVA_W32_NAME(LOAD_LIBRARY_SEARCH_SYSTEM32)

namespace w32 {
using ::FARPROC;
using ::FreeLibrary;
using ::GetProcAddress;
using ::LoadLibraryExW;
}  // namespace w32
