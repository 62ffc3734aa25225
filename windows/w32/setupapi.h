// Windows flavour of w32/setupapi.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/errors.h"
#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(DEVPROP_TYPE_STRING)
#undef DEVPROP_TYPE_STRING
ZOLVA_W32_NAME(DEVPROP_TYPE_STRING)
ZOLVA_W32_KEEP(DIGCF_DEVICEINTERFACE)
#undef DIGCF_DEVICEINTERFACE
ZOLVA_W32_NAME(DIGCF_DEVICEINTERFACE)
ZOLVA_W32_KEEP(DIGCF_PRESENT)
#undef DIGCF_PRESENT
ZOLVA_W32_NAME(DIGCF_PRESENT)
ZOLVA_W32_KEEP(GPTR)
#undef GPTR
ZOLVA_W32_NAME(GPTR)
ZOLVA_W32_KEEP(SPDIT_COMPATDRIVER)
#undef SPDIT_COMPATDRIVER
ZOLVA_W32_NAME(SPDIT_COMPATDRIVER)
ZOLVA_W32_KEEP(SPINT_ACTIVE)
#undef SPINT_ACTIVE
ZOLVA_W32_NAME(SPINT_ACTIVE)

namespace w32 {
using ::CONFIGRET;
using ::DEVPKEY_Device_DriverDesc;
using ::DEVPKEY_Device_DriverInfPath;
using ::DEVPKEY_Device_FriendlyName;
using ::DEVPKEY_Device_LocationInfo;
using ::DEVPKEY_Device_Parent;
using ::DEVPKEY_Device_PDOName;
using ::DEVPROPKEY;
using ::DEVPROPTYPE;
using ::GlobalAlloc;
using ::GlobalFree;
using ::GUID_DEVINTERFACE_DISK;
using ::GUID_DEVINTERFACE_STORAGEPORT;
using ::HDEVINFO;
using ::SetupDiBuildDriverInfoList;
using ::SetupDiCreateDeviceInfoList;
using ::SetupDiDeleteDeviceInterfaceData;
using ::SetupDiDestroyDeviceInfoList;
using ::SetupDiDestroyDriverInfoList;
using ::SetupDiEnumDeviceInfo;
using ::SetupDiEnumDeviceInterfaces;
using ::SetupDiEnumDriverInfoW;
using ::SetupDiGetClassDevsW;
using ::SetupDiGetDeviceInterfaceDetailW;
using ::SetupDiGetDevicePropertyW;
using ::SetupDiGetDriverInfoDetailW;
using ::SetupDiOpenDeviceInfoW;
using ::SetupDiOpenDeviceInterfaceW;
using ::SP_DEVICE_INTERFACE_DATA;
using ::SP_DEVICE_INTERFACE_DETAIL_DATA_W;
using ::SP_DEVINFO_DATA;
using ::SP_DRVINFO_DATA_V2_W;
using ::SP_DRVINFO_DATA_W;
using ::SP_DRVINFO_DETAIL_DATA_W;
}  // namespace w32

namespace w32 {
// newdev.h declares DiInstallDevice with the build's PSP_DRVINFO_DATA, the ANSI structure in a
// build without UNICODE. The call has no ANSI and Unicode forms (DiInstallDriver has both):
// newdev.dll's one entry reads the driver as SP_DRVINFO_DATA_W, as the tool's restore, which
// looks the entry up by name, declares it. The product passes the SP_DRVINFO_DATA_W that
// SetupDiEnumDriverInfoW filled in.
inline BOOL DiInstallDevice(HWND parent, HDEVINFO set, SP_DEVINFO_DATA* info,
                            SP_DRVINFO_DATA_W* driver, DWORD flags, BOOL* need_reboot) {
  return ::DiInstallDevice(parent, set, info, reinterpret_cast<::PSP_DRVINFO_DATA>(driver), flags,
                           need_reboot);
}
}  // namespace w32
