// Processes, pipes, waits and sleeps. Child processes are scripted: host.json's `commands` say
// what a command line prints, how long it runs and its exit code. Nothing is ever run by a shell;
// a command line no script matches fails to start with ERROR_FILE_NOT_FOUND.
#pragma once

#include "w32/types.h"

namespace w32 {

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;
static_assert(sizeof(STARTUPINFOA) == 104);
static_assert(offsetof(STARTUPINFOA, dwFlags) == 60 && offsetof(STARTUPINFOA, hStdInput) == 80);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;
static_assert(sizeof(PROCESS_INFORMATION) == 24);

// An anonymous pipe. attributes (nLength must be 24) decide whether both ends are inheritable;
// size 0 is the default. ReadFile on the read end blocks until data comes, and fails with
// ERROR_BROKEN_PIPE once every write end is closed and the data is drained.
BOOL CreatePipe(PHANDLE read_end, PHANDLE write_end, LPSECURITY_ATTRIBUTES attributes, DWORD size);

// Starts the scripted child that matches the command line (application name, else the command
// line). The child's output goes to startup->hStdOutput when STARTF_USESTDHANDLES is set and
// the handle is inheritable and handles are inherited, else to this process's standard output;
// it appears after the script's delay, when the child exits and closes its end.
// startup->cb must be sizeof(STARTUPINFOA).
BOOL CreateProcessA(LPCSTR application, LPSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                    DWORD creation_flags, LPVOID environment, LPCSTR current_directory,
                    LPSTARTUPINFOA startup, LPPROCESS_INFORMATION information);

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// The exit code of a child from CreateProcessA, STILL_ACTIVE while it runs. A handle from
// OpenProcess (security.h) answers STILL_ACTIVE while its process runs, and fails with
// ERROR_ACCESS_DENIED once it has ended (Linux tells the exit status to the parent alone).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
DWORD GetCurrentProcessId();
void Sleep(DWORD milliseconds);

// The C runtime's system(): the scripted command's exit code after its delay (its output is
// discarded); 1 for a command no script matches; -1 when a fault stops it from starting; a null
// command asks whether a command interpreter exists (non-zero).
int crt_system(const char* command);

}  // namespace w32
