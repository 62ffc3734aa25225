// SetupDiGetClassDevsExW: SetupDiGetClassDevsW with the device set to add to and the machine
// to ask. Only the local machine (no name) and a new set (no existing one) are supported; a
// remote machine fails with ERROR_INVALID_COMPUTERNAME, an existing set with
// ERROR_NOT_SUPPORTED.
#pragma once

#include "w32/setupapi.h"

namespace w32 {

constexpr DWORD ERROR_INVALID_COMPUTERNAME = 1210;

HDEVINFO SetupDiGetClassDevsExW(const GUID* class_guid, LPCWSTR enumerator, HWND parent,
                                DWORD flags, HDEVINFO device_info_set, LPCWSTR machine_name,
                                void* reserved);

}  // namespace w32
