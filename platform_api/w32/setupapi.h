// SetupAPI over the simulated device tree (simhost/machine/devices.h): device information sets,
// device and interface enumeration, device properties (UTF-16 strings), compatible drivers and
// DiInstallDevice (which moves an NVMe controller between the inbox and the product driver).
//
// The two-call size protocol holds: a buffer too small fails with ERROR_INSUFFICIENT_BUFFER
// (122) and gives the size needed; an enumeration past its end fails with ERROR_NO_MORE_ITEMS
// (259); a record whose cbSize is wrong fails with ERROR_INVALID_USER_BUFFER (1784). A set is a
// snapshot of the tree taken when it is made; properties are read live.
#pragma once

#include <cstddef>

#include "w32/errors.h"
#include "w32/types.h"

namespace w32 {

using HDEVINFO = void*;
using DEVPROPTYPE = ULONG;
using DEVINST = DWORD;
using CONFIGRET = DWORD;

struct DEVPROPKEY {
  GUID fmtid;
  ULONG pid;
};
static_assert(sizeof(DEVPROPKEY) == 20);

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;  // 8 on x64
  WCHAR DevicePath[1];
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SP_DRVINFO_DATA_V2_W {
  DWORD cbSize;
  DWORD DriverType;
  ULONG_PTR Reserved;
  WCHAR Description[256];
  WCHAR MfgName[256];
  WCHAR ProviderName[256];
  FILETIME DriverDate;
  ULONGLONG DriverVersion;
};
using SP_DRVINFO_DATA_W = SP_DRVINFO_DATA_V2_W;
static_assert(sizeof(SP_DRVINFO_DATA_V2_W) == 1568);

struct SP_DRVINFO_DETAIL_DATA_W {
  DWORD cbSize;
  FILETIME InfDate;
  DWORD CompatIDsOffset;
  DWORD CompatIDsLength;
  ULONG_PTR Reserved;
  WCHAR SectionName[256];
  WCHAR InfFileName[260];
  WCHAR DrvDescription[256];
  WCHAR HardwareID[1];
};
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_W) == 1584);
static_assert(offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) == 1576);

constexpr DWORD DIGCF_DEFAULT = 0x1;
constexpr DWORD DIGCF_PRESENT = 0x2;
constexpr DWORD DIGCF_ALLCLASSES = 0x4;
constexpr DWORD DIGCF_PROFILE = 0x8;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
constexpr DWORD SPINT_ACTIVE = 0x1;
constexpr DWORD SPINT_DEFAULT = 0x2;
constexpr DWORD SPINT_REMOVED = 0x4;
constexpr DWORD SPDIT_CLASSDRIVER = 1;
constexpr DWORD SPDIT_COMPATDRIVER = 2;
constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0;
constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 7;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 18;
constexpr DWORD GPTR = 0x40;  // GMEM_FIXED | GMEM_ZEROINIT

constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE000021B;
constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;

// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
inline constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {2ACCFE60-C130-11D2-B082-00A0C91EFB8B}
inline constexpr GUID GUID_DEVINTERFACE_STORAGEPORT = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// {A45C254E-DF1C-4EFD-8020-67D146A850E0} 14, 15, 16
inline constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
inline constexpr DEVPROPKEY DEVPKEY_Device_LocationInfo = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 15};
inline constexpr DEVPROPKEY DEVPKEY_Device_PDOName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 16};
// {4340A6C5-93FA-4706-972C-7B648008A5A7} 8
inline constexpr DEVPROPKEY DEVPKEY_Device_Parent = {
    {0x4340A6C5, 0x93FA, 0x4706, {0x97, 0x2C, 0x7B, 0x64, 0x80, 0x08, 0xA5, 0xA7}}, 8};
// {A8B865DD-2E3D-4094-AD97-E593A70C75D6} 4, 5
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverDesc = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 4};
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverInfPath = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 5};
// {78C34FC8-104A-4ACA-9EA4-524D52996E57} 256
inline constexpr DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};

// Fails with INVALID_HANDLE_VALUE and the last error.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, LPCWSTR enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* class_guid, HWND parent);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* info);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* info, const GUID* interface_class,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* data);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detail_size,
                                      DWORD* required_size, SP_DEVINFO_DATA* info);
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, LPCWSTR device_path, DWORD flags,
                                 SP_DEVICE_INTERFACE_DATA* data);
BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data);
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR instance_id, HWND parent, DWORD flags,
                            SP_DEVINFO_DATA* info);
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA* info, const DEVPROPKEY* key,
                               DEVPROPTYPE* type, BYTE* buffer, DWORD buffer_size,
                               DWORD* required_size, DWORD flags);
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type);
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type, DWORD index,
                            SP_DRVINFO_DATA_W* driver);
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* info, SP_DRVINFO_DATA_W* driver,
                                 SP_DRVINFO_DETAIL_DATA_W* detail, DWORD detail_size,
                                 DWORD* required_size);
// Installs the driver on the device: for an NVMe controller, the move between the inbox and the
// product driver (simhost::set_nvme_binding). *need_reboot is FALSE unless host.json's
// `devices.install_needs_reboot` is true.
BOOL DiInstallDevice(HWND parent, HDEVINFO set, SP_DEVINFO_DATA* info, SP_DRVINFO_DATA_W* driver,
                     DWORD flags, BOOL* need_reboot);

// Zero-filled (GPTR) or plain heap memory; GlobalFree gives nullptr on success.
void* GlobalAlloc(UINT flags, SIZE_T bytes);
void* GlobalFree(void* memory);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);

}  // namespace w32
