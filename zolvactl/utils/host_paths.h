// Where the tool's files are. Windows paths (the install folder) map into the
// simulated machine through w32::native_path; absolute Linux paths (md arrays,
// /etc/zolva, sysfs) take the root prefix of the environment variable
// ZOLVA_ROOT, which is empty in production and a fixture folder in tests.
#pragma once

#include <string>
#include <string_view>

namespace zolvactl {

// The Program Files folder: the environment variable "ProgramFiles", else the
// machine's Program Files folder, else "C:\Program Files".
std::string ProgramFilesDir();
// The Linux path of a Windows file path; empty when it names no file.
std::string NativePath(const std::string& windows_path);
// The Linux path of the file `tail` (beginning with a backslash) below the Program Files
// folder, as NativePath(ProgramFilesDir() + tail) gives it, but reading only the "windows"
// member of the simulated machine's host.json instead of opening the whole machine (whose
// host.json holds every device: a cost each run of the tool would pay for its log file).
// Falls back to the whole machine when that member cannot be read on its own.
std::string NativeProgramFilesPath(std::string_view tail);
// An absolute Linux path under the ZOLVA_ROOT prefix.
std::string RootPath(std::string_view absolute_path);

}  // namespace zolvactl
