// The configuration manager's device-interface lists (cfgmgr32) over the simulated device tree:
// the disk interfaces of the disks present and the storage-port interfaces of the NVMe
// controllers. A list is a run of zero-terminated UTF-16 paths ended by one more zero.
//
// The two-call protocol holds: CM_Get_Device_Interface_List_SizeW gives the length in WCHARs
// (the final zero included); a buffer shorter than the list fails with CR_BUFFER_SMALL.
#pragma once

#include "w32/setupapi.h"
#include "w32/types.h"

namespace w32 {

using PULONG = ULONG*;
using DEVINSTID_W = WCHAR*;
using PZZWSTR = WCHAR*;

constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_OUT_OF_MEMORY = 0x02;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_INVALID_DATA = 0x1F;
constexpr CONFIGRET CR_NO_SUCH_DEVICE_INTERFACE = 0x37;

constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x0;
constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 0x1;

// Length in WCHARs of the interface list of a class (optionally of one device instance). The
// class is a GUID* (LPGUID), not const, as in the Windows declarations.
CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, GUID* interface_class,
                                             DEVINSTID_W device_id, ULONG flags);
// The list itself; `length` is the buffer's size in WCHARs.
CONFIGRET CM_Get_Device_Interface_ListW(GUID* interface_class, DEVINSTID_W device_id,
                                        PZZWSTR buffer, ULONG length, ULONG flags);
// The Windows error of a configuration-manager result, `default_error` when it has none.
DWORD CM_MapCrToWin32Err(CONFIGRET result, DWORD default_error);

}  // namespace w32
