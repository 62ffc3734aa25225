/*
 * Builds paths from the environment and the platform layer. The variables are read afresh on each
 * call, so a changed ProgramFiles or ZOLVA_ROOT counts from the next call on.
 */
#include "zolvactl/utils/host_paths.h"

#include <cstdlib>

#include "w32/files.h"
#include "w32/shell.h"

namespace zolvactl {

std::string ProgramFilesDir() {
  const char* value = std::getenv("ProgramFiles");
  // An empty variable counts as unset.
  if (value != nullptr && *value != '\0') return value;
  char folder[w32::MAX_PATH] = {};
  if (w32::SHGetSpecialFolderPathA(nullptr, folder, w32::CSIDL_PROGRAM_FILES, w32::FALSE)) {
    return folder;
  }
  return "C:\\Program Files";
}

std::string NativePath(const std::string& windows_path) {
  return w32::native_path(windows_path);
}

std::string NativeProgramPath(const std::string& windows_path) {
  return w32::native_program_path(windows_path);
}

std::string NativeProgramFilesPath(std::string_view tail) {
  return NativePath(ProgramFilesDir() + std::string(tail));
}

std::string RootPath(std::string_view absolute_path) {
  const char* root = std::getenv("ZOLVA_ROOT");
  // Trailing slashes go because the appended path brings its own: "/tmp/x/" with "/etc/zolva"
  // gives "/tmp/x/etc/zolva", and a root of "/" becomes empty.
  std::string out = root != nullptr ? root : "";
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.append(absolute_path);
  return out;
}

}  // namespace zolvactl
