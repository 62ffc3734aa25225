// Shell folders (SHGetSpecialFolderPathA), answered from host.json's windows member.
#pragma once

#include "w32/types.h"

namespace w32 {

// path must hold MAX_PATH characters. Known folders: CSIDL_PROGRAM_FILES (windows.program_files),
// CSIDL_WINDOWS (windows.windows_dir) and CSIDL_SYSTEM (its System32). With create, a missing
// folder is made. FALSE for any other folder or when there is no machine.
BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);

}  // namespace w32
