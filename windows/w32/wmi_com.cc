// The Windows side of the WMI port (w32/wmi_port.h): each step is the COM call of the
// same name on the WMI objects (IWbemLocator, IWbemServices, IEnumWbemClassObject,
// IWbemClassObject); the port's opaque objects are those interface pointers.
#include "windows/w32/wmi.h"

namespace w32 {
namespace {

// A BSTR for the length of one call.
class Bstr {
 public:
  explicit Bstr(const wstring& text) : value_(::SysAllocString(text.c_str())) {}
  // SysFreeString accepts null, so no check is needed when the allocation gave nothing.
  ~Bstr() { ::SysFreeString(value_); }
  // Copying is barred because two owners would free the same string twice.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// This cast and the three below only relabel a pointer: no reference is added or dropped, and null
// stays null.
IWbemLocator* as_locator(WmiLocator* p) {
  return reinterpret_cast<IWbemLocator*>(p);
}
IWbemServices* as_services(WmiServices* p) {
  return reinterpret_cast<IWbemServices*>(p);
}
IEnumWbemClassObject* as_enumerator(WmiEnumerator* p) {
  return reinterpret_cast<IEnumWbemClassObject*>(p);
}
IWbemClassObject* as_object(WmiObject* p) {
  return reinterpret_cast<IWbemClassObject*>(p);
}

// A VARIANT's value in the port's form: the types WmiVariant carries, else empty.
HRESULT from_variant(const VARIANT& v, WmiVariant* out) {
  *out = WmiVariant{};
  // The output was reset above, so a type not listed here reads as an empty value with S_OK, not
  // as an error.
  switch (v.vt) {
    case VT_BSTR:
      out->vt = VT_BSTR;
      // The length comes from the BSTR itself, which keeps embedded null characters. A null BSTR
      // stands for the empty string and leaves bstr empty.
      if (v.bstrVal != nullptr) out->bstr.assign(v.bstrVal, ::SysStringLen(v.bstrVal));
      return S_OK;
    case VT_I4:
      out->vt = VT_I4;
      out->int_value = v.lVal;
      return S_OK;
    case VT_UI1:
      out->vt = VT_UI1;
      out->int_value = v.bVal;
      return S_OK;
    case VT_BOOL:
      out->vt = VT_BOOL;
      // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
      out->bool_value = v.boolVal != VARIANT_FALSE;
      return S_OK;
    case VT_ARRAY | VT_UI1: {
      out->vt = VT_ARRAY | VT_UI1;
      void* data = nullptr;
      LONG lower = 0, upper = -1;
      if (FAILED(::SafeArrayGetLBound(v.parray, 1, &lower)) ||
          FAILED(::SafeArrayGetUBound(v.parray, 1, &upper)))
        return WBEM_E_TYPE_MISMATCH;
      // This locks the array until SafeArrayUnaccessData. A locked array cannot be destroyed, so
      // the lock must be gone before the caller's VariantClear.
      HRESULT hr = ::SafeArrayAccessData(v.parray, &data);
      if (FAILED(hr)) return hr;
      const auto* bytes = static_cast<const uint8_t*>(data);
      // Both bounds are inclusive, hence the + 1: bounds 0 and 3 give 4 bytes, and an empty array
      // with bounds 0 and -1 gives none.
      out->bytes.assign(bytes, bytes + (upper - lower + 1));
      ::SafeArrayUnaccessData(v.parray);
      return S_OK;
    }
    default:
      return S_OK;  // VT_EMPTY, VT_NULL and types the port does not carry
  }
}

// The port's value as a VARIANT (to be cleared by the caller).
HRESULT to_variant(const WmiVariant& in, VARIANT* v) {
  ::VariantInit(v);
  // VariantInit has already run, so the caller can call VariantClear on v after every return,
  // failures included.
  switch (in.vt) {
    case VT_BSTR:
      v->vt = VT_BSTR;
      v->bstrVal = ::SysAllocString(in.bstr.c_str());
      return v->bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
    case VT_I4:
      v->vt = VT_I4;
      v->lVal = in.int_value;
      return S_OK;
    case VT_UI1:
      v->vt = VT_UI1;
      // Only the low eight bits are kept: 258 would be stored as 2.
      v->bVal = static_cast<BYTE>(in.int_value);
      return S_OK;
    case VT_BOOL:
      v->vt = VT_BOOL;
      v->boolVal = in.bool_value ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case VT_ARRAY | VT_UI1: {
      // The lower bound is 0, so three bytes get bounds 0 to 2. An empty input still makes an
      // array, of length zero.
      SAFEARRAY* array = ::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(in.bytes.size()));
      if (array == nullptr) return E_OUTOFMEMORY;
      void* data = nullptr;
      // The array does not belong to v yet, so the caller's VariantClear would not free it and
      // this path must destroy it.
      if (HRESULT hr = ::SafeArrayAccessData(array, &data); FAILED(hr)) {
        ::SafeArrayDestroy(array);
        return hr;
      }
      // An empty vector may return a null data pointer, which memcpy must not be given even for
      // zero bytes.
      if (!in.bytes.empty()) memcpy(data, in.bytes.data(), in.bytes.size());
      ::SafeArrayUnaccessData(array);
      // From here v owns the array, and the caller's VariantClear destroys it.
      v->vt = VT_ARRAY | VT_UI1;
      v->parray = array;
      return S_OK;
    }
    default:
      return S_OK;  // VT_EMPTY
  }
}

// Holds no state of its own: each interface pointer goes out to the caller, who returns it through
// Release, before CoUninitialize. Where a method fills a local pointer first, the caller's output
// is written even on failure, and is then normally null.
class ComWmiBackend final : public WmiBackend {
 public:
  HRESULT CoInitializeEx(LPVOID reserved, DWORD co_init) override {
    return ::CoInitializeEx(reserved, co_init);
  }
  HRESULT CoInitializeSecurity(LPVOID descriptor, LONG auth_services, LPVOID auth_list,
                               DWORD authn_level, DWORD imp_level, LPVOID auth_info,
                               DWORD capabilities, LPVOID reserved) override {
    return ::CoInitializeSecurity(static_cast<PSECURITY_DESCRIPTOR>(descriptor), auth_services,
                                  static_cast<SOLE_AUTHENTICATION_SERVICE*>(auth_list), nullptr,
                                  authn_level, imp_level, auth_info, capabilities, reserved);
  }
  void CoUninitialize() override { ::CoUninitialize(); }
  HRESULT CoCreateInstance(const GUID& clsid, LPVOID outer, DWORD cls_context, const GUID& iid,
                           WmiLocator** locator) override {
    void* p = nullptr;
    // The result is later used as an IWbemLocator without any check, so iid must name that
    // interface.
    HRESULT hr = ::CoCreateInstance(clsid, static_cast<IUnknown*>(outer), cls_context, iid, &p);
    *locator = SUCCEEDED(hr) ? static_cast<WmiLocator*>(p) : nullptr;
    return hr;
  }
  HRESULT ConnectServer(WmiLocator* locator, const wstring& name_space,
                        WmiServices** services) override {
    IWbemServices* s = nullptr;
    Bstr ns(name_space);
    // The null user, password and authority make WMI connect as the current user. The Bstr must
    // live until the call returns.
    HRESULT hr = as_locator(locator)->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr,
                                                    nullptr, &s);
    *services = reinterpret_cast<WmiServices*>(s);
    return hr;
  }
  HRESULT CoSetProxyBlanket(WmiServices* services, DWORD authn, DWORD authz, DWORD authn_level,
                            DWORD imp_level, DWORD capabilities) override {
    return ::CoSetProxyBlanket(as_services(services), authn, authz, nullptr, authn_level, imp_level,
                               nullptr, capabilities);
  }
  HRESULT ExecQuery(WmiServices* services, const wstring& language, const wstring& query,
                    LONG flags, WmiEnumerator** enumerator) override {
    IEnumWbemClassObject* e = nullptr;
    Bstr lang(language), text(query);
    HRESULT hr = as_services(services)->ExecQuery(lang.get(), text.get(), flags, nullptr, &e);
    *enumerator = reinterpret_cast<WmiEnumerator*>(e);
    return hr;
  }
  HRESULT Next(WmiEnumerator* enumerator, LONG timeout, ULONG count, WmiObject** object,
               ULONG* returned) override {
    // The caller's pointer goes straight to COM, so a count above 1 needs an array of that many
    // pointers. Running out of objects gives WBEM_S_FALSE, which is a success code: check
    // returned, not only SUCCEEDED.
    return as_enumerator(enumerator)
        ->Next(timeout, count, reinterpret_cast<IWbemClassObject**>(object), returned);
  }
  HRESULT Get(WmiObject* object, const wstring& name, WmiVariant* value) override {
    VARIANT v;
    ::VariantInit(&v);
    HRESULT hr = as_object(object)->Get(name.c_str(), 0, &v, nullptr, nullptr);
    // from_variant copies the data, so v can be cleared right after. If Get itself fails, value is
    // left untouched.
    if (SUCCEEDED(hr)) hr = from_variant(v, value);
    ::VariantClear(&v);
    return hr;
  }
  HRESULT GetObject(WmiServices* services, const wstring& path, WmiObject** object) override {
    IWbemClassObject* o = nullptr;
    Bstr p(path);
    // With flags 0 and no call-result object, the call blocks until the object is retrieved.
    HRESULT hr = as_services(services)->GetObject(p.get(), 0, nullptr, &o, nullptr);
    *object = reinterpret_cast<WmiObject*>(o);
    return hr;
  }
  HRESULT GetMethod(WmiObject* class_object, const wstring& method,
                    WmiObject** in_signature) override {
    IWbemClassObject* in = nullptr;
    // Only the input signature is asked for; the null last argument declines the output one.
    HRESULT hr = as_object(class_object)->GetMethod(method.c_str(), 0, &in, nullptr);
    *in_signature = reinterpret_cast<WmiObject*>(in);
    return hr;
  }
  HRESULT SpawnInstance(WmiObject* class_object, WmiObject** instance) override {
    IWbemClassObject* o = nullptr;
    HRESULT hr = as_object(class_object)->SpawnInstance(0, &o);
    *instance = reinterpret_cast<WmiObject*>(o);
    return hr;
  }
  HRESULT Put(WmiObject* object, const wstring& name, const WmiVariant& value) override {
    VARIANT v;
    HRESULT hr = to_variant(value, &v);
    // The type argument of 0 keeps the property's existing type. WMI takes its own copy of the
    // value, so v is cleared on success and failure alike.
    if (SUCCEEDED(hr)) hr = as_object(object)->Put(name.c_str(), 0, &v, 0);
    ::VariantClear(&v);
    return hr;
  }
  HRESULT ExecMethod(WmiServices* services, const wstring& object_path, const wstring& method,
                     WmiObject* in_params, WmiObject** out_params) override {
    IWbemClassObject* out = nullptr;
    Bstr p(object_path), m(method);
    // Flags of 0 make the call wait for the method to finish. The method's own results are in
    // out_params, apart from the HRESULT of the call.
    HRESULT hr = as_services(services)->ExecMethod(p.get(), m.get(), 0, nullptr,
                                                   as_object(in_params), &out, nullptr);
    *out_params = reinterpret_cast<WmiObject*>(out);
    return hr;
  }
  // A WmiVariant holds its own copies and no COM memory, so resetting it is enough.
  void VariantClear(WmiVariant* value) override { *value = WmiVariant{}; }
  // Each Release overload gives up one COM reference. The pointer must not be null, and must not
  // be used through that reference afterwards.
  void Release(WmiLocator* locator) override { as_locator(locator)->Release(); }
  void Release(WmiServices* services) override { as_services(services)->Release(); }
  void Release(WmiEnumerator* enumerator) override { as_enumerator(enumerator)->Release(); }
  void Release(WmiObject* object) override { as_object(object)->Release(); }
};

}  // namespace

WmiBackend& wmi_backend() {
  // Built on the first call, once even if threads race, and shared by all callers.
  static ComWmiBackend backend;
  return backend;
}

}  // namespace w32
