// Process snapshots (the tool-help calls): CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0),
// Process32First, Process32Next; the snapshot handle is closed with CloseHandle.
//
// The processes of a simulated machine are the Linux processes whose environment selects the
// same machine folder as this process (ZOLVA_SIMHOST, the default folder when it is unset or
// empty; folders compare as canonical paths), and the calling process itself (/proc shows
// the environment a process started with, not what it set since). A process whose
// environment cannot be read is listed (it may serve this machine) unless it has ended:
// zombies and processes gone while the list was read are never listed, nor are the kernel's
// own threads. szExeFile is the executable's file name as Windows gives it ("notepad.exe"):
// the process name (/proc/PID/comm, at most 15 characters) with ".exe". Snapshots
// need no host.json (the selected folder decides) and are not journaled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "w32/types.h"

namespace w32 {

constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
constexpr DWORD TH32CS_INHERIT = 0x80000000;  // the snapshot handle is inheritable

struct PROCESSENTRY32 {
  DWORD dwSize;  // set by the caller to sizeof(PROCESSENTRY32)
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  CHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32 = PROCESSENTRY32*;
static_assert(sizeof(PROCESSENTRY32) == 304);
static_assert(offsetof(PROCESSENTRY32, th32ProcessID) == 8 &&
              offsetof(PROCESSENTRY32, th32DefaultHeapID) == 16 &&
              offsetof(PROCESSENTRY32, th32ModuleID) == 24 &&
              offsetof(PROCESSENTRY32, cntThreads) == 28 &&
              offsetof(PROCESSENTRY32, th32ParentProcessID) == 32 &&
              offsetof(PROCESSENTRY32, pcPriClassBase) == 36 &&
              offsetof(PROCESSENTRY32, dwFlags) == 40 && offsetof(PROCESSENTRY32, szExeFile) == 44);

// A snapshot of the machine's processes, or INVALID_HANDLE_VALUE: ERROR_INVALID_PARAMETER for
// flags other than TH32CS_SNAPPROCESS (with TH32CS_INHERIT); process_id is not used.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);

// The snapshot's first process / the one after the last given. Each fills *entry but dwSize
// (cntUsage, th32DefaultHeapID, th32ModuleID and dwFlags are 0, pcPriClassBase is 8, the
// normal base priority). FALSE with ERROR_NO_MORE_FILES after the last process,
// ERROR_INSUFFICIENT_BUFFER when entry->dwSize is less than sizeof(PROCESSENTRY32) (as wine
// answers; Windows documents only that the call fails),
// ERROR_INVALID_HANDLE when the handle is no snapshot.
BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry);

namespace detail {
// The machine folder an environment selects (/proc/PID/environ: NUL-separated NAME=value
// entries): ZOLVA_SIMHOST's value, or the default folder when it is absent or empty. Not made
// canonical.
std::string selected_machine_in(std::string_view environment);
// A machine folder as snapshots compare them: realpath, or without trailing slashes when the
// folder does not exist.
std::string canonical_machine_root(const std::string& root);
}  // namespace detail

}  // namespace w32
