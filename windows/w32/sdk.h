// The Windows SDK headers the platform code needs, included once, before any of the Windows
// flavour's own names. Everything after this turns the SDK's macros into names of namespace w32
// (ZOLVA_W32_KEEP, #undef, ZOLVA_W32_NAME): product code writes w32::GENERIC_READ, which a macro
// would break, and a constant keeps the macro's own value and type.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// The order matters: winsock2 before windows, windows before the rest.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// wingdi's GetObject macro would rename IWbemServices::GetObject (and the WMI port's step of
// that name): gone before the WMI header is read.
#undef GetObject
#include <winioctl.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <devpkey.h>
#include <newdev.h>
#include <iphlpapi.h>
#include <wbemidl.h>
#include <winsvc.h>
#include <dbt.h>
#include <tlhelp32.h>
#include <sddl.h>
#include <shlobj.h>
#include <nvme.h>
// clang-format on

#include <string>

// A macro of the SDK whose name the product uses for something else (a field of the schema).
#undef interface

// A macro's value, taken while the macro still exists.
#define ZOLVA_W32_KEEP(name)              \
  namespace w32::sdk_values {             \
  inline constexpr auto name##_ = (name); \
  }
// The same value under the macro's name, once the macro is gone.
#define ZOLVA_W32_NAME(name)                        \
  namespace w32 {                                   \
  inline constexpr auto name = sdk_values::name##_; \
  }
