// Volumes of the simulated machine (host.json `volumes`; by default one volume on the OS disk
// mounted at C:\): enumeration, the Windows folder and mount points.
#pragma once

#include "w32/errors.h"
#include "w32/types.h"

namespace w32 {

// Names come with their trailing backslash ("\\?\Volume{...}\"). A buffer too small for a
// name fails with ERROR_FILENAME_EXCED_RANGE; the end with ERROR_NO_MORE_FILES.
HANDLE FindFirstVolumeA(LPSTR name, DWORD length);
BOOL FindNextVolumeA(HANDLE find, LPSTR name, DWORD length);
BOOL FindVolumeClose(HANDLE find);

// Characters written without the NUL; the size needed (with the NUL) when size is too small;
// 0 on failure.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
// The mount point ("C:\") of the volume a path lies on.
BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR mount, DWORD length);
// "\\?\Volume{...}\" of a mount point ("C:\"; the trailing backslash is required).
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount, LPWSTR name, DWORD length);

// A project port, not a Windows call: whether a file system is mounted from the block-device
// node `path` or from one of its partitions. `path` is a path of the machine the service runs
// on, not a Windows path: on Windows a drive is a device path ("\\.\PHYSICALDRIVE0"), whose
// volumes tell, and any other path a file, from which nothing is mounted (FALSE). Here a drive
// may be a Linux block device (a loop device): its device number, those of its partitions
// (/sys/dev/block/MAJ:MIN/*/dev where a "partition" file is) and the sources of
// /proc/self/mounts decide. FALSE for a path that is no block device.
BOOL block_node_mounted(LPCSTR path);

}  // namespace w32
