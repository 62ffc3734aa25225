// Windows flavour of w32/volumes.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/errors.h"
#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

namespace w32 {
using ::FindFirstVolumeA;
using ::FindNextVolumeA;
using ::FindVolumeClose;
using ::GetVolumeNameForVolumeMountPointW;
using ::GetVolumePathNameW;
using ::GetWindowsDirectoryW;
}  // namespace w32

namespace w32 {
// The project port of w32/volumes.h: a drive is a device path here, whose volumes the
// product asks for itself; a path that is none is a file, and nothing is mounted from a file.
inline BOOL block_node_mounted(LPCSTR /*path*/) {
  return FALSE;
}
}  // namespace w32
