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

#include "simhost/w32/types.h"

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

// A property value: a text (VT_BSTR), a 32-bit integer (VT_I4, and WMI's uint32), a byte
// (VT_UI1, WMI's uint8; in int_value), a byte array (VT_ARRAY | VT_UI1, in bytes), a boolean
// (VT_BOOL) or nothing.
struct WmiVariant {
  uint16_t vt = VT_EMPTY;
  wstring bstr;
  int32_t int_value = 0;
  bool bool_value = false;
  std::vector<uint8_t> bytes;
};

// Objects of a query, owned by the backend until released.
struct WmiLocator;
struct WmiServices;
struct WmiEnumerator;
struct WmiObject;

class WmiBackend {
 public:
  virtual ~WmiBackend() = default;
  virtual HRESULT CoInitializeEx(LPVOID reserved, DWORD co_init) = 0;
  virtual HRESULT CoInitializeSecurity(LPVOID descriptor, LONG auth_services, LPVOID auth_list,
                                       DWORD authn_level, DWORD imp_level, LPVOID auth_info,
                                       DWORD capabilities, LPVOID reserved) = 0;
  virtual void CoUninitialize() = 0;
  // CoCreateInstance of the WMI locator.
  virtual HRESULT CoCreateInstance(const GUID& clsid, LPVOID outer, DWORD cls_context,
                                   const GUID& iid, WmiLocator** locator) = 0;
  virtual HRESULT ConnectServer(WmiLocator* locator, const wstring& name_space,
                                WmiServices** services) = 0;
  virtual HRESULT CoSetProxyBlanket(WmiServices* services, DWORD authn, DWORD authz,
                                    DWORD authn_level, DWORD imp_level, DWORD capabilities) = 0;
  virtual HRESULT ExecQuery(WmiServices* services, const wstring& language, const wstring& query,
                            LONG flags, WmiEnumerator** enumerator) = 0;
  // At the end: WBEM_S_FALSE with *returned 0.
  virtual HRESULT Next(WmiEnumerator* enumerator, LONG timeout, ULONG count, WmiObject** object,
                       ULONG* returned) = 0;
  virtual HRESULT Get(WmiObject* object, const wstring& name, WmiVariant* value) = 0;
  // A method call: the class object (IWbemServices::GetObject), the method's in-parameter
  // class (IWbemClassObject::GetMethod), an instance of it (SpawnInstance) whose parameters
  // are set by Put (a name the class lacks: WBEM_E_NOT_FOUND; a value of another type:
  // WBEM_E_TYPE_MISMATCH), and the call on an object path (IWbemServices::ExecMethod), whose
  // out-parameters are read with Get.
  virtual HRESULT GetObject(WmiServices* services, const wstring& path, WmiObject** object) = 0;
  virtual HRESULT GetMethod(WmiObject* class_object, const wstring& method,
                            WmiObject** in_signature) = 0;
  virtual HRESULT SpawnInstance(WmiObject* class_object, WmiObject** instance) = 0;
  virtual HRESULT Put(WmiObject* object, const wstring& name, const WmiVariant& value) = 0;
  virtual HRESULT ExecMethod(WmiServices* services, const wstring& object_path,
                             const wstring& method, WmiObject* in_params,
                             WmiObject** out_params) = 0;
  virtual void VariantClear(WmiVariant* value) = 0;
  virtual void Release(WmiLocator* locator) = 0;
  virtual void Release(WmiServices* services) = 0;
  virtual void Release(WmiEnumerator* enumerator) = 0;
  virtual void Release(WmiObject* object) = 0;
};

// The process's WMI backend (the simulated machine's).
WmiBackend& wmi_backend();

// Tests: the process as freshly started, in which CoInitializeSecurity has not been called.
void reset_wmi_security_for_testing();

}  // namespace w32
