// Windows flavour of simhost/w32/security.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(DOMAIN_ALIAS_RID_ADMINS)
#undef DOMAIN_ALIAS_RID_ADMINS
ZOLVA_W32_NAME(DOMAIN_ALIAS_RID_ADMINS)
ZOLVA_W32_KEEP(PROCESS_QUERY_LIMITED_INFORMATION)
#undef PROCESS_QUERY_LIMITED_INFORMATION
ZOLVA_W32_NAME(PROCESS_QUERY_LIMITED_INFORMATION)
ZOLVA_W32_KEEP(SECURITY_BUILTIN_DOMAIN_RID)
#undef SECURITY_BUILTIN_DOMAIN_RID
ZOLVA_W32_NAME(SECURITY_BUILTIN_DOMAIN_RID)
ZOLVA_W32_KEEP(TOKEN_DUPLICATE)
#undef TOKEN_DUPLICATE
ZOLVA_W32_NAME(TOKEN_DUPLICATE)
ZOLVA_W32_KEEP(TOKEN_QUERY)
#undef TOKEN_QUERY
ZOLVA_W32_NAME(TOKEN_QUERY)

namespace w32 {
using ::AllocateAndInitializeSid;
using ::CheckTokenMembership;
using ::DuplicateToken;
using ::FreeSid;
using ::GetExtendedTcpTable;
using ::MIB_TCP6ROW_OWNER_PID;
using ::MIB_TCP6TABLE_OWNER_PID;
using ::MIB_TCPROW_OWNER_PID;
using ::MIB_TCPTABLE_OWNER_PID;
using ::OpenProcess;
using ::OpenProcessToken;
using ::SecurityIdentification;
using ::TCP_TABLE_OWNER_PID_CONNECTIONS;
}  // namespace w32

namespace w32 {
inline constexpr SID_IDENTIFIER_AUTHORITY sdk_nt_authority = SECURITY_NT_AUTHORITY;
}  // namespace w32
#undef SECURITY_NT_AUTHORITY
namespace w32 {
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = sdk_nt_authority;
}  // namespace w32
