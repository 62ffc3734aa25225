// The WMI port: one method per COM step of a query or a method call, so that the platform code
// takes the same steps over Windows' COM objects (the Windows flavour) and over the simulated
// machine's tables (simhost/w32/wmi.cc). Shared by both flavours of w32: it names only w32's
// types and constants (VT_*, HRESULT, GUID), which each flavour supplies first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace w32 {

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

// The process's WMI backend: COM on Windows, the simulated machine's tables on Linux.
WmiBackend& wmi_backend();

}  // namespace w32
