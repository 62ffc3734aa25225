// Windows flavour of w32/process.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(STILL_ACTIVE)
#undef STILL_ACTIVE
ZOLVA_W32_NAME(STILL_ACTIVE)
// The tool's process runner (zolvactl/utils/process_windows.cc), Windows only.
ZOLVA_W32_KEEP(HANDLE_FLAG_INHERIT)
#undef HANDLE_FLAG_INHERIT
ZOLVA_W32_NAME(HANDLE_FLAG_INHERIT)
ZOLVA_W32_KEEP(CREATE_NO_WINDOW)
#undef CREATE_NO_WINDOW
ZOLVA_W32_NAME(CREATE_NO_WINDOW)

namespace w32 {
using ::CreatePipe;
using ::CreateProcessA;
using ::GetCurrentProcessId;
using ::GetExitCodeProcess;
using ::PROCESS_INFORMATION;
using ::SetHandleInformation;
using ::Sleep;
using ::STARTUPINFOA;
}  // namespace w32

namespace w32 {
// The C runtime's system() (crt_system.cc): the command's exit status, -1 when it cannot be
// started; a null command asks whether a command interpreter exists (non-zero).
int crt_system(const char* command);
}  // namespace w32
