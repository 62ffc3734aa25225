// Where the tool's files are. Windows paths (the install folder) map into the
// simulated machine through w32::native_path; absolute Linux paths (md arrays,
// /etc/zolva, sysfs) take the root prefix of the environment variable
// ZOLVA_ROOT, which is empty in production and a fixture folder in tests.
// The platform layer answers the path calls (SHGetSpecialFolderPathA,
// native_path) from the machine's Windows folders and drive letters alone, so
// that finding the log file at every start does not read the whole machine.
#pragma once

#include <string>
#include <string_view>

namespace zolvactl {

// The Program Files folder: the environment variable "ProgramFiles", else the
// machine's Program Files folder, else "C:\Program Files".
std::string ProgramFilesDir();
// The Linux path of a Windows file path; empty when it names no file.
std::string NativePath(const std::string& windows_path);
// The path the program at a Windows program path is started by (w32::native_program_path): on
// Windows the path itself; in the simulated machine its Linux program, which has no ".exe".
std::string NativeProgramPath(const std::string& windows_path);
// The Linux path of the file `tail` (beginning with a backslash) below the Program Files
// folder: NativePath(ProgramFilesDir() + tail). Empty when it names no file.
std::string NativeProgramFilesPath(std::string_view tail);
// An absolute Linux path under the ZOLVA_ROOT prefix.
std::string RootPath(std::string_view absolute_path);

}  // namespace zolvactl
