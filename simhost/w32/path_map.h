// Windows paths of the simulated machine: which Linux file a path names, or which device.
#pragma once

#include <string>

#include "simhost/machine/machine.h"
#include "w32/types.h"

namespace w32::detail {

struct ResolvedPath {
  enum Kind { kFile, kDevice, kInvalid } kind = kInvalid;
  std::string native;   // kFile: the Linux path
  std::string device;   // kDevice: the text after "\\.\" or "\\?\"
  std::string windows;  // kFile: the normalised Windows path ("C:\A\B")
  DWORD error = 0;      // kInvalid: why (ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND)
};

// Forward or back slashes; "\\?\C:\..." and "\\.\C:\..." are file paths; other "\\.\" and "\\?\"
// paths are devices; "\A" is on the current drive and "A" below the current folder
// (host.json windows.current_dir). "." and ".." are resolved lexically and stop at the drive's
// root; trailing dots and blanks of a component are dropped, as Windows does. Each component is
// matched case-insensitively (ASCII) against the entries that exist.
ResolvedPath resolve_path(const simhost::Machine& m, const std::string& path);

// Windows names (paths, registry keys and values, WMI namespaces) compare without regard to
// ASCII case.
bool iequal(const std::string& a, const std::string& b);

}  // namespace w32::detail
