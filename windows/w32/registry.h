// Windows flavour of simhost/w32/registry.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(KEY_SET_VALUE)
#undef KEY_SET_VALUE
ZOLVA_W32_NAME(KEY_SET_VALUE)
ZOLVA_W32_KEEP(KEY_WOW64_64KEY)
#undef KEY_WOW64_64KEY
ZOLVA_W32_NAME(KEY_WOW64_64KEY)
ZOLVA_W32_KEEP(REG_DWORD)
#undef REG_DWORD
ZOLVA_W32_NAME(REG_DWORD)
ZOLVA_W32_KEEP(REG_OPTION_NON_VOLATILE)
#undef REG_OPTION_NON_VOLATILE
ZOLVA_W32_NAME(REG_OPTION_NON_VOLATILE)
ZOLVA_W32_KEEP(RRF_RT_REG_DWORD)
#undef RRF_RT_REG_DWORD
ZOLVA_W32_NAME(RRF_RT_REG_DWORD)
ZOLVA_W32_KEEP(RRF_SUBKEY_WOW6464KEY)
#undef RRF_SUBKEY_WOW6464KEY
ZOLVA_W32_NAME(RRF_SUBKEY_WOW6464KEY)

namespace w32 {
using ::HKEY;
using ::RegCloseKey;
using ::RegCreateKeyExA;
using ::RegGetValueA;
using ::RegSetValueExA;
}  // namespace w32

#undef HKEY_LOCAL_MACHINE
namespace w32 {
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002));
}  // namespace w32
