// Windows flavour of w32/window.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(CW_USEDEFAULT)
#undef CW_USEDEFAULT
ZOLVA_W32_NAME(CW_USEDEFAULT)
ZOLVA_W32_KEEP(ERROR_CLASS_ALREADY_EXISTS)
#undef ERROR_CLASS_ALREADY_EXISTS
ZOLVA_W32_NAME(ERROR_CLASS_ALREADY_EXISTS)
ZOLVA_W32_KEEP(WM_DESTROY)
#undef WM_DESTROY
ZOLVA_W32_NAME(WM_DESTROY)
ZOLVA_W32_KEEP(WM_DEVICECHANGE)
#undef WM_DEVICECHANGE
ZOLVA_W32_NAME(WM_DEVICECHANGE)
ZOLVA_W32_KEEP(WM_POWERBROADCAST)
#undef WM_POWERBROADCAST
ZOLVA_W32_NAME(WM_POWERBROADCAST)
ZOLVA_W32_KEEP(WM_QUIT)
#undef WM_QUIT
ZOLVA_W32_NAME(WM_QUIT)
ZOLVA_W32_KEEP(WS_THICKFRAME)
#undef WS_THICKFRAME
ZOLVA_W32_NAME(WS_THICKFRAME)

namespace w32 {
using ::CreateWindowExW;
using ::DefWindowProcW;
using ::DispatchMessageW;
using ::GetMessageW;
using ::LPARAM;
using ::LRESULT;
using ::MSG;
using ::PostMessageW;
using ::PostQuitMessage;
using ::RegisterClassW;
using ::TranslateMessage;
using ::WNDCLASSW;
using ::WPARAM;
}  // namespace w32
