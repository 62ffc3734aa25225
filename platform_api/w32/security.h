// Who owns a loopback connection, and whether that process runs as an administrator: the TCP
// connection table with owning processes (GetExtendedTcpTable), process and token handles
// (OpenProcess, OpenProcessToken, DuplicateToken) and group membership (SIDs,
// CheckTokenMembership).
//
// Answered from Linux: the connection tables are /proc/net/tcp and /proc/net/tcp6. The owning
// process is the socket's creator, as on Windows: a process holding the socket's inode among
// its /proc/PID/fd links whose effective uid is the row's uid column (the creator's, fixed when
// the socket was made); a process that only inherited it under another identity (a set-uid
// program) is not the owner. A token is the process's real and effective uid, and the
// Administrators group (S-1-5-32-544) holds the tokens whose both are 0. Nothing here needs a
// simulated machine, and nothing is journaled.
#pragma once

#include <cstddef>
#include <vector>

#include "w32/types.h"

namespace w32 {

using UCHAR = unsigned char;
using PVOID = void*;
using PDWORD = DWORD*;

enum TCP_TABLE_CLASS {
  TCP_TABLE_BASIC_LISTENER,
  TCP_TABLE_BASIC_CONNECTIONS,
  TCP_TABLE_BASIC_ALL,
  TCP_TABLE_OWNER_PID_LISTENER,
  TCP_TABLE_OWNER_PID_CONNECTIONS,
  TCP_TABLE_OWNER_PID_ALL,
  TCP_TABLE_OWNER_MODULE_LISTENER,
  TCP_TABLE_OWNER_MODULE_CONNECTIONS,
  TCP_TABLE_OWNER_MODULE_ALL,
};

// Address families with Windows' numbers (the Linux socket headers' AF_INET6 is 10). A file
// that also includes those headers sees their macros under these names: it writes the w32
// constants where no macro stands (push_macro, #undef), and this declaration does the same.
#pragma push_macro("AF_INET")
#pragma push_macro("AF_INET6")
#undef AF_INET
#undef AF_INET6
inline constexpr ULONG AF_INET = 2;
inline constexpr ULONG AF_INET6 = 23;
#pragma pop_macro("AF_INET6")
#pragma pop_macro("AF_INET")

constexpr DWORD MIB_TCP_STATE_LISTEN = 2;
constexpr DWORD MIB_TCP_STATE_ESTAB = 5;

// Addresses are in network byte order; the port is in network byte order in the low 16 bits
// of its DWORD (as Windows keeps them).
struct MIB_TCPROW_OWNER_PID {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
  DWORD dwOwningPid;
};
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == 24);

struct MIB_TCPTABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_TCPROW_OWNER_PID table[1];
};
static_assert(offsetof(MIB_TCPTABLE_OWNER_PID, table) == 4);

struct MIB_TCP6ROW_OWNER_PID {
  UCHAR ucLocalAddr[16];
  DWORD dwLocalScopeId;
  DWORD dwLocalPort;
  UCHAR ucRemoteAddr[16];
  DWORD dwRemoteScopeId;
  DWORD dwRemotePort;
  DWORD dwState;
  DWORD dwOwningPid;
};
static_assert(sizeof(MIB_TCP6ROW_OWNER_PID) == 56);
static_assert(offsetof(MIB_TCP6ROW_OWNER_PID, ucRemoteAddr) == 24 &&
              offsetof(MIB_TCP6ROW_OWNER_PID, dwState) == 48);

struct MIB_TCP6TABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_TCP6ROW_OWNER_PID table[1];
};
static_assert(offsetof(MIB_TCP6TABLE_OWNER_PID, table) == 4);

// Fills `table` with the connections of `family` (AF_INET: MIB_TCPTABLE_OWNER_PID, AF_INET6:
// MIB_TCP6TABLE_OWNER_PID; w32's numbers, Windows' 2 and 23, not the Linux ones). Only the
// three OWNER_PID classes are answered; `reserved` must be 0. Returns NO_ERROR,
// ERROR_INSUFFICIENT_BUFFER with *size set to the bytes needed (table may then be null), or
// ERROR_INVALID_PARAMETER. `sort` is honoured by local address and port. A socket whose creator
// cannot be told has owning PID 0: no process of the creator's identity holds it any more
// (TIME_WAIT rows, sockets only a set-uid program or another user's process still holds), or
// its holder cannot be seen (another user's process, when this one may not read its
// descriptors).
DWORD GetExtendedTcpTable(PVOID table, PDWORD size, BOOL sort, ULONG family,
                          TCP_TABLE_CLASS table_class, ULONG reserved);

// A project port, not a Windows call: the rows of GetExtendedTcpTable's
// TCP_TABLE_OWNER_PID_LISTENER table of one family (the row type tells which) whose local port
// is `port` (host order), with the same owning PIDs that table gives them, and no other rows,
// into `rows` (replaced). NO_ERROR, or the error of the table read. The Windows side reads that
// table and keeps these rows; here the rows come from the kernel's socket diagnostics (listeners
// alone: /proc/net/tcp walks every connection bucket of the machine), and the owner search looks
// only for these rows' sockets and ends at the first holder of each (the whole table's owners
// cost a read of every process's descriptors whenever one listener of the machine has no
// visible owner).
DWORD tcp_listeners_at_port(USHORT port, std::vector<MIB_TCPROW_OWNER_PID>& rows);
DWORD tcp_listeners_at_port(USHORT port, std::vector<MIB_TCP6ROW_OWNER_PID>& rows);

constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

// A handle on a running process (CloseHandle ends it), or null: ERROR_INVALID_PARAMETER when
// no such process exists (PID 0 included).
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);

constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_QUERY = 0x0008;

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation,
};

// The primary token of a process handle from OpenProcess (its real and effective uid at this
// moment).
// FALSE with ERROR_INVALID_HANDLE for another handle, ERROR_INVALID_PARAMETER when the process
// has ended.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, PHANDLE token);
// An impersonation token of `level` with the identity of a token (needs TOKEN_DUPLICATE).
BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE duplicate);

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY{{0, 0, 0, 0, 0, 5}};
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;

using PSID = void*;

// A SID of `count` (1 to 8) sub-authorities (the authority is not const, as in Windows: pass a
// copy of SECURITY_NT_AUTHORITY), the first `count` of sub0..sub7; free it with
// FreeSid. FALSE with ERROR_INVALID_PARAMETER for a count outside 1 to 8.
BOOL AllocateAndInitializeSid(SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid);
PVOID FreeSid(PSID sid);

// Whether the token's identity is a member of `sid`. The token must be an impersonation token
// (DuplicateToken): a primary token fails with ERROR_NO_IMPERSONATION_TOKEN, another handle
// with ERROR_INVALID_HANDLE. Only the Administrators group S-1-5-32-544 has members here (real
// and effective uid 0: a set-uid program run by another user is no member); every other SID
// answers FALSE in *is_member.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member);

}  // namespace w32
