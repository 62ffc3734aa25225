// Files and handles: CreateFile, ReadFile, WriteFile, SetFilePointer, FlushFileBuffers,
// CloseHandle, the last-error word and the standard handles.
//
// Paths are Windows paths ("C:\Program Files\...", forward or back slashes); they map into the
// simulated machine's fs/<letter>/ folders (see native_path). Narrow paths are read as UTF-8
// (the simulated machine's system code page). Share modes are accepted but not enforced.
// Every call sets the calling thread's last-error word on failure, as Windows does.
#pragma once

#include <string>

#include "w32/errors.h"
#include "w32/types.h"

namespace w32 {

// The Linux path of a Windows file path inside the simulated machine, for libraries that open
// files themselves (SQLite, spdlog, yaml-cpp). "." and ".." are resolved lexically and never leave
// the drive's folder; each component is matched case-insensitively against what exists.
// Empty when the path names no file (a device path, an unknown drive letter, or no machine).
std::string native_path(const std::string& windows_path);

// The Linux path of the program a Windows program path names ("...\\bin\\zolva_server.exe"):
// native_path without the ".exe" (any case), since the machine's programs are Linux programs,
// which carry no suffix. Empty when the path names no file.
std::string native_program_path(const std::string& windows_path);

DWORD GetLastError();
void SetLastError(DWORD error);

// Security descriptors for the security attributes of CreateFileA/W, from their text form
// (SDDL). Understood: a DACL, "D:" with optional flags (P, AI, AR, NO_ACCESS_CONTROL is not),
// then allow entries "(A;;<rights>;;;<trustee>)" with rights FA/GA (read and write), FR/GR,
// FW/GW, FX/GX and trustees OW/CO (the owner), BU/AU/WD (everyone else), SY/BA (the system and
// administrators, who need no permission bits). Anything else is ERROR_INVALID_PARAMETER. The
// simulated machine creates a new file with the permission bits the DACL grants (owner and
// others; group as others): "D:P(A;;FA;;;OW)" makes a file readable and writable by its owner
// only (0600). Without a descriptor a new file is 0644. An existing file keeps its permissions,
// as on Windows. The descriptor is freed with LocalFree.
using PSECURITY_DESCRIPTOR = LPVOID;
using HLOCAL = LPVOID;
constexpr DWORD SDDL_REVISION_1 = 1;
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size);
// Frees what ConvertStringSecurityDescriptorToSecurityDescriptorA gave; nullptr on success,
// else the argument (ERROR_INVALID_HANDLE).
HLOCAL LocalFree(HLOCAL memory);

// Replaces the DACL of an existing file or folder (info must hold DACL_SECURITY_INFORMATION):
// the simulated machine sets its permission bits to what the descriptor grants, with the
// search bit beside each read bit for a folder ("D:P(A;;FA;;;OW)": a file 0600, a folder
// 0700). FALSE with ERROR_INVALID_PARAMETER for another descriptor or info, or the error of
// the path.
using SECURITY_INFORMATION = DWORD;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;
BOOL SetFileSecurityA(LPCSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);

HANDLE CreateFileA(LPCSTR path, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
HANDLE CreateFileW(LPCWSTR path, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// With an OVERLAPPED on a handle opened without FILE_FLAG_OVERLAPPED the transfer happens at the
// offset it names and completes at once, as on Windows.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance_low, PLONG distance_high, DWORD move_method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position,
                      DWORD move_method);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);

// What a handle names: a file or disk (FILE_TYPE_DISK), a character device or console
// (FILE_TYPE_CHAR), a pipe (FILE_TYPE_PIPE). On this machine a path of its drive folders may
// name a Linux FIFO or device node (no Windows file system holds one): CreateFile opens those
// without waiting for a writer, and GetFileType tells them, so that a reader of whole files
// can refuse them. FILE_TYPE_UNKNOWN with the last error set for a handle that names nothing
// (ERROR_INVALID_HANDLE), with NO_ERROR for another kind of object.
constexpr DWORD FILE_TYPE_UNKNOWN = 0x0000;
constexpr DWORD FILE_TYPE_DISK = 0x0001;
constexpr DWORD FILE_TYPE_CHAR = 0x0002;
constexpr DWORD FILE_TYPE_PIPE = 0x0003;
DWORD GetFileType(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL CloseHandle(HANDLE object);

BOOL DeleteFileA(LPCSTR path);
BOOL MoveFileExA(LPCSTR existing, LPCSTR replacement, DWORD flags);
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);
DWORD GetFileAttributesA(LPCSTR path);

// The NUMA node of the device behind a handle (files: node 0).
BOOL GetNumaNodeNumberFromHandle(HANDLE file, PUSHORT node);

HANDLE GetStdHandle(DWORD which);
// Changes what later GetStdHandle calls return; the C runtime's descriptors stay as they are.
BOOL SetStdHandle(DWORD which, HANDLE handle);

}  // namespace w32
