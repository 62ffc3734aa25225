/*
 * Answers the COM and WMI calls of the platform code from the simulated machine's configuration. A
 * caller initialises COM on its thread, creates a locator, connects to a namespace, and then
 * either queries a class and walks the enumerator or, for the IPMI class, goes from GetObject
 * through GetMethod, SpawnInstance and Put to ExecMethod. Most steps look up a configured result
 * or fault through knob() and log their outcome through done(). COM depth and mode are kept per
 * thread, while the security flag is shared by the whole process. Handles are plain heap objects
 * that the caller gives back through Release.
 */
#include "w32/wmi.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include "simhost/w32/internal.h"
#include "simhost/w32/path_map.h"
#include "simhost/w32/wmi_ipmi.h"

namespace w32 {

// Carries no state; it is just a handle for ConnectServer to check and Release to delete.
struct WmiLocator {};
struct WmiServices {
  std::string name_space;  // as host.json spells it
};
// Holds its own copies of the query's results, so it stays usable after the services handle is
// released; next is the index of the object to hand out.
struct WmiEnumerator {
  std::vector<nlohmann::json> objects;
  size_t next = 0;
};
struct WmiObject {
  nlohmann::json properties;
  // Declared property types (classes, method parameters); a table object's types follow from
  // its JSON values.
  detail::WmiTypes types;
  std::string method;  // a method's in-parameters: the method
  // True for what GetObject and GetMethod return. SpawnInstance needs it set and ExecMethod
  // refuses it, so a method's parameters must be spawned before use.
  bool is_class = false;
};

namespace {

using detail::iequal;

using nlohmann::json;

std::string hr_text(HRESULT hr) {
  return fmt::format("0x{:08x}", static_cast<uint32_t>(hr));
}

class SimWmi : public WmiBackend {
 public:
  // Calls nest per thread: the first gives S_OK, a repeat with the same mode S_FALSE, and a
  // different mode RPC_E_CHANGED_MODE.
  HRESULT CoInitializeEx(LPVOID reserved, DWORD co_init) override {
    auto m = detail::machine();
    HRESULT hr;
    if (reserved) {
      hr = E_INVALIDARG;
    } else if (!m) {
      hr = E_FAIL;
    } else if (auto k = knob(*m, "CoInitializeEx", "")) {
      hr = *k;
    } else if (com_depth_ > 0 && com_mode_ != co_init) {
      hr = RPC_E_CHANGED_MODE;
    } else {
      hr = com_depth_ > 0 ? S_FALSE : S_OK;
    }
    // S_FALSE counts as success, so it too needs a matching CoUninitialize; a failed call adds no
    // depth and needs none.
    if (SUCCEEDED(hr)) {
      com_mode_ = co_init;
      ++com_depth_;
    }
    return done(m.get(), "CoInitializeEx", {{"co_init", co_init}}, hr);
  }

  HRESULT CoInitializeSecurity(LPVOID, LONG auth_services, LPVOID, DWORD authn_level,
                               DWORD imp_level, LPVOID, DWORD capabilities, LPVOID) override {
    auto m = detail::machine();
    HRESULT hr;
    if (!m) {
      hr = E_FAIL;
    } else if (com_depth_ == 0) {
      hr = CO_E_NOTINITIALIZED;
    } else if (auto k = knob(*m, "CoInitializeSecurity", "")) {
      hr = *k;
    } else {
      // The exchange sets the flag and reads its old value in one step, so of several threads just
      // one gets S_OK. A configured result returns earlier and leaves the flag alone.
      hr = security_set_.exchange(true) ? RPC_E_TOO_LATE : S_OK;
    }
    return done(m.get(), "CoInitializeSecurity",
                {{"auth_services", auth_services},
                 {"authn_level", authn_level},
                 {"imp_level", imp_level},
                 {"capabilities", capabilities}},
                hr);
  }

  void CoUninitialize() override {
    // Stops at 0, so an extra call cannot push the depth negative and upset the later checks
    // against 0.
    if (com_depth_ > 0) --com_depth_;
    auto m = detail::machine();
    detail::record(m.get(), "wmi.CoUninitialize", json::object(), {{"depth", com_depth_}});
  }

  HRESULT CoCreateInstance(const GUID& clsid, LPVOID outer, DWORD ctx, const GUID& iid,
                           WmiLocator** out) override {
    auto m = detail::machine();
    HRESULT hr = S_OK;
    if (!out)
      hr = E_POINTER;
    else if (!m)
      hr = E_FAIL;
    else if (com_depth_ == 0)
      hr = CO_E_NOTINITIALIZED;
    else if (outer)
      hr = static_cast<HRESULT>(0x80040110);  // CLASS_E_NOAGGREGATION
    else if (!(clsid == CLSID_WbemLocator) || !(ctx & CLSCTX_INPROC_SERVER))
      hr = REGDB_E_CLASSNOTREG;
    else if (!(iid == IID_IWbemLocator))
      hr = E_NOINTERFACE;
    else if (auto k = knob(*m, "CoCreateInstance", ""))
      hr = *k;
    // The out pointer is written on failure too, so a caller does not keep an old value. A
    // configured success code such as S_FALSE still produces a locator.
    if (out) *out = SUCCEEDED(hr) ? new WmiLocator : nullptr;
    return done(m.get(), "CoCreateInstance", {{"cls_context", ctx}}, hr);
  }

  HRESULT ConnectServer(WmiLocator* locator, const wstring& name_space,
                        WmiServices** out) override {
    auto m = detail::machine();
    const std::string ns = detail::narrow(name_space);
    HRESULT hr = S_OK;
    std::string found;
    if (!locator || !out) {
      hr = WBEM_E_INVALID_PARAMETER;
    } else if (!m) {
      hr = E_FAIL;
    } else if (auto k = knob(*m, "ConnectServer", ns)) {
      hr = *k;
    } else {
      // Keeps the configured spelling rather than the caller's, because select_all later looks the
      // namespace up by exact key.
      for (const auto& [name, classes] : m->host().wmi.namespaces)
        if (iequal(name, ns)) found = name;
      // A machine with a BMC has the IPMI namespace even when its configuration does not list it.
      if (found.empty() && iequal(ns, detail::kIpmiNamespace) && detail::has_bmc(*m))
        found = detail::kIpmiNamespace;
      if (found.empty()) hr = WBEM_E_INVALID_NAMESPACE;
    }
    if (out) *out = SUCCEEDED(hr) ? new WmiServices{found} : nullptr;
    return done(m.get(), "ConnectServer", {{"namespace", ns}}, hr);
  }

  HRESULT CoSetProxyBlanket(WmiServices* services, DWORD authn, DWORD authz, DWORD authn_level,
                            DWORD imp_level, DWORD capabilities) override {
    auto m = detail::machine();
    HRESULT hr = S_OK;
    if (!services)
      hr = E_INVALIDARG;
    else if (!m)
      hr = E_FAIL;
    else if (auto k = knob(*m, "CoSetProxyBlanket", ""))
      hr = *k;
    return done(m.get(), "CoSetProxyBlanket",
                {{"authn", authn},
                 {"authz", authz},
                 {"authn_level", authn_level},
                 {"imp_level", imp_level},
                 {"capabilities", capabilities}},
                hr);
  }

  HRESULT ExecQuery(WmiServices* services, const wstring& language, const wstring& query,
                    LONG flags, WmiEnumerator** out) override {
    auto m = detail::machine();
    const std::string q = detail::narrow(query), lang = detail::narrow(language);
    HRESULT hr = S_OK;
    // The unique_ptr frees the enumerator on failure; ownership passes to the caller only on
    // success.
    auto e = std::make_unique<WmiEnumerator>();
    if (!services || !out) {
      hr = WBEM_E_INVALID_PARAMETER;
    } else if (!m) {
      hr = E_FAIL;
    } else if (auto k = knob(*m, "ExecQuery", q)) {
      hr = *k;
    } else if (!iequal(lang, "WQL")) {
      hr = WBEM_E_INVALID_QUERY_TYPE;
    } else {
      // The whole result is gathered here, so query errors appear now and Next has nothing to wait
      // for.
      hr = select_all(*m, services->name_space, q, &e->objects);
    }
    if (out) *out = SUCCEEDED(hr) ? e.release() : nullptr;
    return done(m.get(), "ExecQuery", {{"language", lang}, {"query", q}, {"flags", flags}}, hr);
  }

  // Hands out one object per call and takes no other count. The end is WBEM_S_FALSE, a success
  // code, so callers must check the returned count or that exact code, not just FAILED.
  HRESULT Next(WmiEnumerator* e, LONG, ULONG count, WmiObject** out, ULONG* returned) override {
    if (!e || !out || !returned || count != 1) return WBEM_E_INVALID_PARAMETER;
    *returned = 0;
    *out = nullptr;
    auto m = detail::machine();
    if (m) {
      // Logged only when a result is configured. A configured failure ends the call, while a
      // success code is logged and the normal step goes on; Get and Put do the same.
      if (auto k = knob(*m, "Next", "")) {
        done(m.get(), "Next", json::object(), *k);
        if (FAILED(*k)) return *k;
      }
    }
    if (e->next >= e->objects.size()) return WBEM_S_FALSE;
    *out = new WmiObject{e->objects[e->next++], {}, {}, false};
    *returned = 1;
    return WBEM_S_NO_ERROR;
  }

  HRESULT Get(WmiObject* o, const wstring& name, WmiVariant* value) override {
    if (!o || !value) return WBEM_E_INVALID_PARAMETER;
    auto m = detail::machine();
    const std::string prop = detail::narrow(name);
    if (m) {
      if (auto k = knob(*m, "Get", prop)) {
        done(m.get(), "Get", {{"property", prop}}, *k);
        if (FAILED(*k)) return *k;
      }
    }
    *value = WmiVariant{};
    // Declared types come first, because JSON alone cannot tell a VT_UI1 from a VT_I4, and a
    // declared parameter that has no value yet must still be found.
    for (const auto& [name, vt] : o->types) {
      if (!iequal(name, prop)) continue;
      const json v = o->properties.value(name, json());
      // Covers both a stored null and a parameter that was never set, since the lookup above falls
      // back to null.
      if (v.is_null()) {
        value->vt = VT_NULL;
      } else if (vt == (VT_ARRAY | VT_UI1)) {
        value->vt = vt;
        for (const auto& b : v) value->bytes.push_back(b.get<uint8_t>());
      } else {
        value->vt = vt;
        value->int_value = static_cast<int32_t>(v.get<int64_t>());
      }
      return WBEM_S_NO_ERROR;
    }
    for (auto it = o->properties.begin(); it != o->properties.end(); ++it) {
      if (!iequal(it.key(), prop)) continue;
      const json& v = it.value();
      if (v.is_string()) {
        value->vt = VT_BSTR;
        value->bstr = detail::widen(v.get<std::string>());
      } else if (v.is_boolean()) {
        value->vt = VT_BOOL;
        value->bool_value = v.get<bool>();
      } else if (v.is_number()) {
        value->vt = VT_I4;
        // Numbers are cut to 32 bits: 4294967295 comes out as -1, and 3.7 as 3.
        value->int_value = static_cast<int32_t>(v.get<int64_t>());
      } else {
        // Null, array and object values in a table object all read as VT_NULL.
        value->vt = VT_NULL;
      }
      return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
  }

  // Finds just the IPMI class, and only through its own namespace on a machine with a BMC. The
  // class object declares no types; its sole property is __CLASS.
  HRESULT GetObject(WmiServices* services, const wstring& path, WmiObject** out) override {
    auto m = detail::machine();
    const std::string p = detail::narrow(path);
    HRESULT hr = S_OK;
    if (!services || !out)
      hr = WBEM_E_INVALID_PARAMETER;
    else if (!m)
      hr = E_FAIL;
    else if (auto k = knob(*m, "GetObject", p))
      hr = *k;
    else if (!iequal(services->name_space, detail::kIpmiNamespace) ||
             !iequal(p, detail::kIpmiClass) || !detail::has_bmc(*m))
      hr = WBEM_E_NOT_FOUND;
    if (out) {
      *out = nullptr;
      if (SUCCEEDED(hr)) {
        *out = new WmiObject;
        (*out)->properties = {{"__CLASS", detail::kIpmiClass}};
        (*out)->is_class = true;
      }
    }
    return done(m.get(), "GetObject", {{"path", p}}, hr);
  }

  HRESULT GetMethod(WmiObject* class_object, const wstring& method, WmiObject** out) override {
    auto m = detail::machine();
    const std::string name = detail::narrow(method);
    HRESULT hr = S_OK;
    std::optional<detail::WmiTypes> params;
    if (!class_object || !out || !class_object->is_class)
      hr = WBEM_E_INVALID_PARAMETER;
    else if (!m)
      hr = E_FAIL;
    else if (auto k = knob(*m, "GetMethod", name))
      hr = *k;
    else if (!(params = detail::ipmi_method_params(name)))
      hr = WBEM_E_NOT_FOUND;
    if (out) {
      *out = nullptr;
      // The method name travels with the object, so that ExecMethod can refuse parameters made for
      // another method.
      if (SUCCEEDED(hr)) *out = new WmiObject{json::object(), *params, name, true};
    }
    return done(m.get(), "GetMethod", {{"method", name}}, hr);
  }

  HRESULT SpawnInstance(WmiObject* class_object, WmiObject** out) override {
    auto m = detail::machine();
    HRESULT hr = S_OK;
    if (!class_object || !out || !class_object->is_class)
      hr = WBEM_E_INVALID_PARAMETER;
    else if (!m)
      hr = E_FAIL;
    else if (auto k = knob(*m, "SpawnInstance", ""))
      hr = *k;
    if (out) {
      *out = nullptr;
      if (SUCCEEDED(hr)) {
        *out = new WmiObject(*class_object);
        (*out)->is_class = false;
      }
    }
    return done(m.get(), "SpawnInstance", json::object(), hr);
  }

  // Only declared properties can be written. Objects from a query declare none, so Put on them
  // gives WBEM_E_NOT_FOUND.
  HRESULT Put(WmiObject* o, const wstring& name, const WmiVariant& value) override {
    if (!o) return WBEM_E_INVALID_PARAMETER;
    auto m = detail::machine();
    const std::string prop = detail::narrow(name);
    if (m) {
      if (auto k = knob(*m, "Put", prop)) {
        done(m.get(), "Put", {{"property", prop}}, *k);
        if (FAILED(*k)) return *k;
      }
    }
    for (const auto& [declared, vt] : o->types) {
      if (!iequal(declared, prop)) continue;
      if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
        // Stored under the declared spelling, not the caller's, because Get reads the value back
        // by that exact key.
        o->properties[declared] = nullptr;
      } else if (vt == (VT_ARRAY | VT_UI1) && value.vt == vt) {
        o->properties[declared] = value.bytes;
      } else if ((vt == VT_UI1 || vt == VT_I4) && (value.vt == VT_UI1 || value.vt == VT_I4)) {
        if (vt == VT_UI1 && (value.int_value < 0 || value.int_value > 0xFF))
          return WBEM_E_TYPE_MISMATCH;
        o->properties[declared] = value.int_value;
      } else {
        return WBEM_E_TYPE_MISMATCH;
      }
      return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
  }

  HRESULT ExecMethod(WmiServices* services, const wstring& object_path, const wstring& method,
                     WmiObject* in, WmiObject** out) override {
    auto m = detail::machine();
    const std::string path = detail::narrow(object_path), name = detail::narrow(method);
    HRESULT hr = S_OK;
    auto result = std::make_unique<WmiObject>();
    // Parameters are optional, but if given they must be a spawned instance belonging to this same
    // method.
    if (!services || !out || (in && (in->is_class || !iequal(in->method, name))))
      hr = WBEM_E_INVALID_PARAMETER;
    else if (!m)
      hr = E_FAIL;
    else if (auto k = knob(*m, "ExecMethod", name))
      hr = *k;
    else if (!iequal(services->name_space, detail::kIpmiNamespace))
      hr = WBEM_E_NOT_FOUND;
    else
      hr = detail::ipmi_exec_method(m, path, name, in ? in->properties : json::object(),
                                    &result->properties, &result->types);
    if (out) *out = SUCCEEDED(hr) ? result.release() : nullptr;
    return done(m.get(), "ExecMethod", {{"path", path}, {"method", name}}, hr);
  }

  void VariantClear(WmiVariant* v) override {
    // Assigning a fresh value drops the string and bytes and resets the type, so a variant can be
    // cleared twice.
    if (v) *v = WmiVariant{};
  }
  void Release(WmiLocator* p) override { delete p; }
  void Release(WmiServices* p) override { delete p; }
  void Release(WmiEnumerator* p) override { delete p; }
  void Release(WmiObject* p) override { delete p; }

  void reset_security() { security_set_ = false; }

 private:
  // The configured result of a step, or a fault's failure; nothing when the step runs normally.
  static std::optional<HRESULT> knob(const simhost::Machine& m, const char* step,
                                     const std::string& subject) {
    // A fault hit wins over a configured step result. Faults are looked up with the "wmi." prefix,
    // steps by their bare name.
    if (auto hit = simhost::hit_fault(m, std::string("wmi.") + step, subject)) return hit->hresult;
    auto it = m.host().wmi.steps.find(step);
    if (it != m.host().wmi.steps.end()) return it->second;
    return std::nullopt;
  }

  // Returns hr unchanged, so a step can log and return in one statement.
  static HRESULT done(const simhost::Machine* m, const char* step, const json& args, HRESULT hr) {
    detail::record(m, std::string("wmi.") + step, args, {{"hresult", hr_text(hr)}});
    return hr;
  }

  // "SELECT * FROM <class>" (keywords in any case, blanks between words).
  static HRESULT select_all(const simhost::Machine& m, const std::string& ns,
                            const std::string& query, std::vector<json>* out) {
    std::vector<std::string> words;
    std::string w;
    for (char c : query) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!w.empty()) words.push_back(w), w.clear();
      } else {
        w += c;
      }
    }
    if (!w.empty()) words.push_back(w);
    // Exactly four words are accepted: "select * from X" passes, while a WHERE clause, a named
    // column or "*FROM" without a blank gives WBEM_E_INVALID_QUERY.
    if (words.size() != 4 || !iequal(words[0], "SELECT") || words[1] != "*" ||
        !iequal(words[2], "FROM"))
      return WBEM_E_INVALID_QUERY;
    // Checked before the configured tables, so with a BMC present the generated instances win over
    // a configured class of the same name.
    if (iequal(ns, detail::kIpmiNamespace) && iequal(words[3], detail::kIpmiClass) &&
        detail::has_bmc(m)) {
      *out = detail::ipmi_instances(m);
      return WBEM_S_NO_ERROR;
    }
    const auto found = m.host().wmi.namespaces.find(ns);
    if (found == m.host().wmi.namespaces.end()) return WBEM_E_INVALID_CLASS;
    for (const auto& [name, objects] : found->second) {
      if (iequal(name, words[3])) {
        *out = objects;
        return WBEM_S_NO_ERROR;
      }
    }
    return WBEM_E_INVALID_CLASS;
  }

  std::atomic<bool> security_set_{false};
  // Per thread, as COM is initialised thread by thread: a thread that skipped CoInitializeEx gets
  // CO_E_NOTINITIALIZED even if others called it.
  static thread_local int com_depth_;
  static thread_local DWORD com_mode_;
};

thread_local int SimWmi::com_depth_ = 0;
thread_local DWORD SimWmi::com_mode_ = 0;

}  // namespace

// Made on first use and not deleted, so it can still be called while other static objects are
// being destroyed at exit.
WmiBackend& wmi_backend() {
  static auto* backend = new SimWmi;
  return *backend;
}

void reset_wmi_security_for_testing() {
  // The cast holds because wmi_backend() creates a SimWmi and nothing else. Only the security flag
  // is cleared; each thread's COM depth and mode stay as they were.
  static_cast<SimWmi&>(wmi_backend()).reset_security();
}

}  // namespace w32
