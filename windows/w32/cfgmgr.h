// Windows flavour of w32/cfgmgr.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/setupapi.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(CM_GET_DEVICE_INTERFACE_LIST_PRESENT)
#undef CM_GET_DEVICE_INTERFACE_LIST_PRESENT
ZOLVA_W32_NAME(CM_GET_DEVICE_INTERFACE_LIST_PRESENT)
ZOLVA_W32_KEEP(CR_SUCCESS)
#undef CR_SUCCESS
ZOLVA_W32_NAME(CR_SUCCESS)

namespace w32 {
using ::CM_Get_Device_Interface_List_SizeW;
using ::CM_Get_Device_Interface_ListW;
}  // namespace w32

// In cfgmgr32.dll since Windows 8, newer than Debian's mingw-w64 (10.0) headers.
extern "C" DWORD WINAPI CM_MapCrToWin32Err(CONFIGRET result, DWORD default_error);
namespace w32 {
using ::CM_MapCrToWin32Err;
}  // namespace w32
