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
// An absolute Linux path under the ZOLVA_ROOT prefix.
std::string RootPath(std::string_view absolute_path);

}  // namespace zolvactl
