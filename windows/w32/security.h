// Windows flavour of w32/security.h: the Windows SDK's own names in namespace w32.
#pragma once

#include <cstring>
#include <vector>

#include "windows/w32/errors.h"
#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The address families (ws2def.h: 2 and 23), as constants of w32 like the other macros.
ZOLVA_W32_KEEP(AF_INET)
#undef AF_INET
ZOLVA_W32_NAME(AF_INET)
ZOLVA_W32_KEEP(AF_INET6)
#undef AF_INET6
ZOLVA_W32_NAME(AF_INET6)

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
using ::PSID;
using ::SecurityIdentification;
using ::SID_IDENTIFIER_AUTHORITY;
using ::TCP_TABLE_OWNER_PID_CONNECTIONS;
using ::TCP_TABLE_OWNER_PID_LISTENER;
}  // namespace w32

// The project port tcp_listeners_at_port (w32/security.h): Windows has the whole
// listener table at hand, so this reads it and keeps the rows of the port.
namespace w32 {
namespace listeners_detail {
template <class Row>
DWORD rows_at_port(ULONG family, USHORT port, std::vector<Row>& rows) {
  rows.clear();
  std::vector<unsigned char> buf(4096);
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, ::TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) buf.resize(size > buf.size() ? size : buf.size() * 2);
  }
  if (rc != NO_ERROR) return rc;
  DWORD count = 0;
  std::memcpy(&count, buf.data(), sizeof count);  // dwNumEntries; rows follow at offset 4
  const unsigned char* first = buf.data() + sizeof(DWORD);
  for (DWORD i = 0; i < count; ++i) {
    Row r;
    std::memcpy(&r, first + i * sizeof(Row), sizeof r);
    const auto local =
        static_cast<USHORT>(((r.dwLocalPort & 0xFF) << 8) | ((r.dwLocalPort >> 8) & 0xFF));
    if (local == port) rows.push_back(r);
  }
  return NO_ERROR;
}
}  // namespace listeners_detail

inline DWORD tcp_listeners_at_port(USHORT port, std::vector<MIB_TCPROW_OWNER_PID>& rows) {
  return listeners_detail::rows_at_port(AF_INET, port, rows);
}
inline DWORD tcp_listeners_at_port(USHORT port, std::vector<MIB_TCP6ROW_OWNER_PID>& rows) {
  return listeners_detail::rows_at_port(AF_INET6, port, rows);
}
}  // namespace w32

namespace w32 {
inline constexpr SID_IDENTIFIER_AUTHORITY sdk_nt_authority = SECURITY_NT_AUTHORITY;
}  // namespace w32
#undef SECURITY_NT_AUTHORITY
namespace w32 {
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = sdk_nt_authority;
}  // namespace w32
