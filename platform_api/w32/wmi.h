// WMI through a small project interface with one method per step of a query or a method call
// (the COM calls the platform code makes). The simulated backend answers from host.json's `wmi`
// member: its tables (namespace -> class -> objects) and per-step results (`wmi.steps`), and
// faults at the points "wmi.<Step>" (subject: the namespace for ConnectServer, the query for
// ExecQuery, the property for Get and Put, the path for GetObject, the method for GetMethod and
// ExecMethod, empty otherwise). The class Microsoft_IPMI of ROOT\WMI is answered by the
// machine's BMC (host.json "bmc", simhost/bmc): one instance when the machine has a BMC, whose
// method RequestResponse sends one raw request to it. As on Windows, CoInitializeSecurity succeeds
// once per process and answers RPC_E_TOO_LATE afterwards; COM must be initialised on the calling
// thread before CoCreateInstance (CO_E_NOTINITIALIZED).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "w32/types.h"

namespace w32 {

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD EOAC_NONE = 0;
constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr LONG WBEM_INFINITE = -1;

constexpr uint16_t VT_EMPTY = 0;
constexpr uint16_t VT_NULL = 1;
constexpr uint16_t VT_I4 = 3;
constexpr uint16_t VT_BSTR = 8;
constexpr uint16_t VT_BOOL = 11;
constexpr uint16_t VT_UI1 = 17;
constexpr uint16_t VT_ARRAY = 0x2000;

inline constexpr GUID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr GUID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

// Tests: the process as freshly started, in which CoInitializeSecurity has not been called.
void reset_wmi_security_for_testing();

}  // namespace w32

// The port itself (shared by both flavours of w32).
#include "w32/wmi_port.h"
