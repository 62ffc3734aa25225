// Loading system libraries by name and resolving their functions (LoadLibraryExW,
// GetProcAddress, FreeLibrary). The simulated system folder holds the libraries whose functions
// simhost/w32 implements; today "newdev.dll" with DiInstallDevice (setupapi.h). Names compare
// without regard to case. Fault points "LoadLibraryExW" (subject: the name) and
// "GetProcAddress" (subject: the function name) make a library or a function missing.
#pragma once

#include "w32/types.h"

namespace w32 {

// A function as GetProcAddress returns it; cast it to its real type before calling.
using FARPROC = void (*)();  // the generic function type; cast before calling

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;

// nullptr and ERROR_MOD_NOT_FOUND for a library the system folder does not hold. `file` must
// be nullptr.
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
// nullptr and ERROR_PROC_NOT_FOUND for a name the library does not export.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

}  // namespace w32
