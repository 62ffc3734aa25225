/*
 * Accepts only requests for a new set on the local machine and passes them on to
 * SetupDiGetClassDevsW; a reserved pointer, a machine name or an existing set each fails with its
 * own error.
 */
#include "w32/setupapi_ex.h"

#include "w32/files.h"

namespace w32 {

HDEVINFO SetupDiGetClassDevsExW(const GUID* class_guid, LPCWSTR enumerator, HWND parent,
                                DWORD flags, HDEVINFO device_info_set, LPCWSTR machine_name,
                                void* reserved) {
  if (reserved) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (machine_name && *machine_name) {
    SetLastError(ERROR_INVALID_COMPUTERNAME);
    return INVALID_HANDLE_VALUE;
  }
  // Null and INVALID_HANDLE_VALUE both count as no existing set.
  if (device_info_set && device_info_set != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  return SetupDiGetClassDevsW(class_guid, enumerator, parent, flags);
}

}  // namespace w32
