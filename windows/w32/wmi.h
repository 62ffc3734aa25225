// Windows flavour of w32/wmi.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(RPC_C_AUTHN_LEVEL_CALL)
#undef RPC_C_AUTHN_LEVEL_CALL
ZOLVA_W32_NAME(RPC_C_AUTHN_LEVEL_CALL)
ZOLVA_W32_KEEP(RPC_C_AUTHN_LEVEL_DEFAULT)
#undef RPC_C_AUTHN_LEVEL_DEFAULT
ZOLVA_W32_NAME(RPC_C_AUTHN_LEVEL_DEFAULT)
ZOLVA_W32_KEEP(RPC_C_AUTHN_WINNT)
#undef RPC_C_AUTHN_WINNT
ZOLVA_W32_NAME(RPC_C_AUTHN_WINNT)
ZOLVA_W32_KEEP(RPC_C_AUTHZ_NONE)
#undef RPC_C_AUTHZ_NONE
ZOLVA_W32_NAME(RPC_C_AUTHZ_NONE)
ZOLVA_W32_KEEP(RPC_C_IMP_LEVEL_IMPERSONATE)
#undef RPC_C_IMP_LEVEL_IMPERSONATE
ZOLVA_W32_NAME(RPC_C_IMP_LEVEL_IMPERSONATE)

namespace w32 {
using ::CLSCTX_INPROC_SERVER;
using ::CLSID_WbemLocator;
using ::COINIT_MULTITHREADED;
using ::EOAC_NONE;
using ::IID_IWbemLocator;
using ::VT_ARRAY;
using ::VT_BSTR;
using ::VT_I4;
using ::VT_UI1;
using ::WBEM_FLAG_FORWARD_ONLY;
using ::WBEM_FLAG_RETURN_IMMEDIATELY;
using ::WBEM_INFINITE;
}  // namespace w32

namespace w32 {
using ::VT_EMPTY;
}  // namespace w32

// The port itself (shared by both flavours of w32; the Windows side is wmi_com.cc).
#include "../../platform_api/w32/wmi_port.h"
