// Whether a process runs as an administrator, through the Windows steps: its primary token
// (OpenProcess, OpenProcessToken), an identification copy of it (CheckTokenMembership wants an
// impersonation token), and the membership of BUILTIN\Administrators (S-1-5-32-544). Shared by
// both flavours of w32, as wmi_port.h is: it names only w32's calls and constants, which each
// flavour's w32.h declares before including it. The service's caller check and the tool's
// listener check both ask this.
#pragma once

namespace w32 {

// False when the process cannot be opened (it has ended, PID 0) or its token not read.
inline bool process_is_administrator(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  bool member = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token)) {
    HANDLE identification = nullptr;
    if (DuplicateToken(token, SecurityIdentification, &identification)) {
      PSID admins = nullptr;
      SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;  // Windows takes no const
      if (AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                   DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins)) {
        BOOL is_member = FALSE;
        member = CheckTokenMembership(identification, admins, &is_member) && is_member;
        FreeSid(admins);
      }
      CloseHandle(identification);
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return member;
}

}  // namespace w32
