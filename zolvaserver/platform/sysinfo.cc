/*
 * Reads one text property from WMI by walking the COM steps in their required order. get_sysinfo
 * maps an attribute name to a class and property, wmi_query initialises COM, runs the query and
 * drains the results, and wmi_connect supplies the connected services object in between. Every
 * exit after a successful CoInitializeEx must be matched by one CoUninitialize, and that duty
 * passes to wmi_connect when it fails.
 */
#include "zolvaserver/platform/sysinfo.h"

#include <spdlog/spdlog.h>

#include "w32/w32.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {
namespace {

// HRESULT is signed and failures are negative; the unsigned cast makes {0:x} print 80010106
// instead of a minus sign and a magnitude.
uint32_t code(w32::HRESULT hr) {
  return static_cast<uint32_t>(hr);
}

}  // namespace

// The caller must have initialised COM on this thread. A nonzero result means that initialisation
// is already undone, so the caller must not uninitialise again; after 0 the caller owns both
// objects and the uninitialise.
ErrnoResult wmi_connect(w32::WmiLocator** locator, w32::WmiServices** services,
                        const std::string& name_space, spdlog::level::level_enum failure_level) {
  w32::WmiBackend& com = w32::wmi_backend();
  *locator = nullptr;
  *services = nullptr;
  w32::HRESULT hr = com.CoCreateInstance(w32::CLSID_WbemLocator, nullptr, w32::CLSCTX_INPROC_SERVER,
                                         w32::IID_IWbemLocator, locator);
  if (w32::FAILED(hr)) {
    spdlog::log(failure_level, "Failed to create IWbemLocator object. Error code = 0x{0:x}",
                code(hr));
    com.CoUninitialize();
    return -kEperm;
  }
  hr = com.ConnectServer(*locator, utf8_to_wide(name_space.c_str(), w32::CP_UTF8), services);
  if (w32::FAILED(hr)) {
    spdlog::log(failure_level, "Could not connect. Error code = 0x{0:x}", code(hr));
    com.Release(*locator);
    *locator = nullptr;
    com.CoUninitialize();
    return -kEperm;
  }
  // Calls through the services proxy run with these settings; impersonation lets WMI act under the
  // caller's identity when it serves the query.
  hr = com.CoSetProxyBlanket(*services, w32::RPC_C_AUTHN_WINNT, w32::RPC_C_AUTHZ_NONE,
                             w32::RPC_C_AUTHN_LEVEL_CALL, w32::RPC_C_IMP_LEVEL_IMPERSONATE,
                             w32::EOAC_NONE);
  if (w32::FAILED(hr)) {
    spdlog::log(failure_level, "Could not set proxy blanket. Error code = 0x{0:x}", code(hr));
    com.Release(*services);
    com.Release(*locator);
    *services = nullptr;
    *locator = nullptr;
    com.CoUninitialize();
    return -kEperm;
  }
  return 0;
}

ErrnoResult wmi_query(const std::string& name_space, const std::string& property,
                      const std::string& class_name, std::string& out) {
  w32::WmiBackend& com = w32::wmi_backend();
  out.clear();
  w32::HRESULT hr = com.CoInitializeEx(nullptr, w32::COINIT_MULTITHREADED);
  if (w32::FAILED(hr)) {
    spdlog::error("Failed to initialize COM library. Error code = 0x{0:x}", code(hr));
    return -kEperm;
  }
  // Security can be set once per process; a later query finds it set (RPC_E_TOO_LATE), which is
  // what it wants.
  hr = com.CoInitializeSecurity(nullptr, -1, nullptr, w32::RPC_C_AUTHN_LEVEL_DEFAULT,
                                w32::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, w32::EOAC_NONE, nullptr);
  if (w32::FAILED(hr) && hr != w32::RPC_E_TOO_LATE) {
    spdlog::error("Failed to initialize security. Error code = 0x{0:x}", code(hr));
    com.CoUninitialize();
    return -kEperm;
  }
  w32::WmiLocator* locator = nullptr;
  w32::WmiServices* services = nullptr;
  // No cleanup on this path: wmi_connect has already released its objects and uninitialised COM,
  // and a second CoUninitialize would unbalance the thread's count.
  if (wmi_connect(&locator, &services, name_space) != 0) return -kEperm;

  w32::WmiEnumerator* results = nullptr;
  const std::string query = "SELECT * FROM " + class_name;
  // With RETURN_IMMEDIATELY the call comes back before the objects are ready; the waiting happens
  // in Next, which has no time limit.
  hr = com.ExecQuery(services, W("WQL"), utf8_to_wide(query.c_str(), w32::CP_UTF8),
                     w32::WBEM_FLAG_FORWARD_ONLY | w32::WBEM_FLAG_RETURN_IMMEDIATELY, &results);
  if (w32::FAILED(hr)) {
    spdlog::error("Query for operating system name failed.. Error code = 0x{0:x}", code(hr));
    com.Release(services);
    com.Release(locator);
    com.CoUninitialize();
    return -kEperm;
  }
  const w32::wstring wide_property = utf8_to_wide(property.c_str(), w32::CP_UTF8);
  for (;;) {
    w32::WmiObject* object = nullptr;
    w32::ULONG returned = 0;
    com.Next(results, w32::WBEM_INFINITE, 1, &object, &returned);
    if (returned == 0 || !object) break;
    w32::WmiVariant value;
    hr = com.Get(object, wide_property, &value);
    // A number, a null or a missing property leaves the text of an earlier object in place.
    if (w32::SUCCEEDED(hr) && value.vt == w32::VT_BSTR)
      out = wide_to_utf8(value.bstr.c_str(), w32::CP_UTF8);
    com.VariantClear(&value);
    com.Release(object);
  }
  // Interfaces are released before COM is uninitialised, since they must not be used afterwards.
  com.Release(results);
  com.Release(services);
  com.Release(locator);
  com.CoUninitialize();
  return 0;
}

ErrnoResult get_sysinfo(std::string& out, const std::string& name) {
  // These defaults serve names outside the table: "Name" matches no branch and is read as
  // Win32_ComputerSystem.Name.
  std::string cls = "Win32_ComputerSystem", property = name;
  if (name == "sys_vendor") {
    property = "Manufacturer";
  } else if (name == "product_name") {
    property = "Model";
  } else if (name == "product_version") {
    cls = "Win32_ComputerSystemProduct";
    property = "Version";
  } else if (name == "bios_version") {
    cls = "Win32_BIOS";
    property = "SMBIOSBIOSVersion";
  }
  if (wmi_query("ROOT\\CIMV2", property, cls, out) == -kEperm) {
    spdlog::error("Failed to get sysinfo {} error: {}", name, w32::GetLastError());
    return -kEperm;
  }
  return 0;
}

}  // namespace zolva
