/*
 * Answers three special-folder ids from the machine's Windows settings; any other id leaves the
 * folder name empty and fails. Once a machine is found, a failed lookup is journalled, while a
 * successful one leaves no record here.
 */
#include "w32/shell.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "simhost/w32/internal.h"
#include "simhost/w32/path_map.h"

namespace w32 {

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL create) {
  if (!path) return FALSE;
  auto m = detail::path_machine();
  if (!m) return FALSE;
  const auto& win = m->host().windows;
  std::string folder;
  if (csidl == CSIDL_PROGRAM_FILES)
    folder = win.program_files;
  else if (csidl == CSIDL_WINDOWS)
    folder = win.windows_dir;
  else if (csidl == CSIDL_SYSTEM)
    folder = win.windows_dir + "\\System32";
  nlohmann::json args = {{"csidl", csidl}, {"create", create != 0}};
  // The caller's buffer is taken to hold MAX_PATH chars, so with the closing NUL 259 characters is
  // the longest folder that passes.
  if (folder.empty() || folder.size() >= MAX_PATH) {
    detail::record(m.get(), "SHGetSpecialFolderPathA", args, {{"ok", false}});
    return FALSE;
  }
  if (auto hit = simhost::hit_fault(*m, "SHGetSpecialFolderPathA", folder)) {
    detail::record(m.get(), "SHGetSpecialFolderPathA", args,
                   {{"ok", false}, {"error", hit->error}});
    return FALSE;
  }
  if (create) {
    auto r = detail::resolve_path(*m, folder);
    std::error_code ec;
    if (r.kind == detail::ResolvedPath::kFile) std::filesystem::create_directories(r.native, ec);
  }
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  return TRUE;
}

}  // namespace w32
