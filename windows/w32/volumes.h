// Windows flavour of simhost/w32/volumes.h: the Windows SDK's own names in namespace w32.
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
