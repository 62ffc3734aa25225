// Windows flavour of w32/files.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/errors.h"
#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(FILE_TYPE_UNKNOWN)
#undef FILE_TYPE_UNKNOWN
ZOLVA_W32_NAME(FILE_TYPE_UNKNOWN)
ZOLVA_W32_KEEP(FILE_TYPE_DISK)
#undef FILE_TYPE_DISK
ZOLVA_W32_NAME(FILE_TYPE_DISK)
ZOLVA_W32_KEEP(FILE_TYPE_CHAR)
#undef FILE_TYPE_CHAR
ZOLVA_W32_NAME(FILE_TYPE_CHAR)
ZOLVA_W32_KEEP(FILE_TYPE_PIPE)
#undef FILE_TYPE_PIPE
ZOLVA_W32_NAME(FILE_TYPE_PIPE)
ZOLVA_W32_KEEP(DACL_SECURITY_INFORMATION)
#undef DACL_SECURITY_INFORMATION
ZOLVA_W32_NAME(DACL_SECURITY_INFORMATION)
ZOLVA_W32_KEEP(PROTECTED_DACL_SECURITY_INFORMATION)
#undef PROTECTED_DACL_SECURITY_INFORMATION
ZOLVA_W32_NAME(PROTECTED_DACL_SECURITY_INFORMATION)
ZOLVA_W32_KEEP(SDDL_REVISION_1)
#undef SDDL_REVISION_1
ZOLVA_W32_NAME(SDDL_REVISION_1)

// The tool's regular-file helpers and drive-name match (zolvactl/utils/*_windows.cc), Windows
// only.
ZOLVA_W32_KEEP(FILE_SHARE_DELETE)
#undef FILE_SHARE_DELETE
ZOLVA_W32_NAME(FILE_SHARE_DELETE)
ZOLVA_W32_KEEP(FILE_APPEND_DATA)
#undef FILE_APPEND_DATA
ZOLVA_W32_NAME(FILE_APPEND_DATA)

namespace w32 {
using ::CloseHandle;
using ::ConvertStringSecurityDescriptorToSecurityDescriptorA;
using ::CreateDirectoryA;
using ::CreateFileA;
using ::CreateFileW;
using ::DeleteFileA;
using ::FlushFileBuffers;
using ::GetFileAttributesA;
using ::GetFileType;
using ::GetLastError;
using ::GetNumaNodeNumberFromHandle;
using ::GetStdHandle;
using ::LocalFree;
using ::MoveFileExA;
using ::PSECURITY_DESCRIPTOR;
using ::ReadFile;
using ::SetFilePointer;
using ::SetFileSecurityA;
using ::SetLastError;
using ::SetStdHandle;
using ::WriteFile;
// The tool's drive-name match, Windows only.
using ::FindClose;
using ::FindFirstFileA;
using ::FindNextFileA;
using ::WIN32_FIND_DATAA;
}  // namespace w32

namespace w32 {
// The path a third-party library opens: on Windows the Windows path itself (files.cc).
std::string native_path(const std::string& windows_path);
// The path a program is started by: on Windows the program file itself, ".exe" and all.
std::string native_program_path(const std::string& windows_path);
}  // namespace w32
