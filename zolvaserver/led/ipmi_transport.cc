/*
 * Keeps the process-wide IPMI transport and implements the one that talks to the BMC through WMI.
 * The transport is created on first use and shared under ipmi_mutex(). Its cmdraw opens a
 * connection when there is none, fills an instance of the method's in-parameters, runs the method
 * and unpacks the reply. COM is initialised per thread, so a connection remembers the thread that
 * opened it, and its destructor undoes the setup in reverse.
 */
#include "zolvaserver/led/ipmi_transport.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "w32/w32.h"
#include "zolvaserver/platform/sysinfo.h"

namespace zolva {
namespace {

std::unique_ptr<IpmiTransport>& slot() {
  static std::unique_ptr<IpmiTransport> transport;
  return transport;
}

w32::WmiVariant byte_value(uint8_t v) {
  w32::WmiVariant out;
  out.vt = w32::VT_UI1;
  out.int_value = v;
  return out;
}

}  // namespace

std::mutex& ipmi_mutex() {
  static std::mutex m;
  return m;
}

// Creation on first use is not guarded here; two callers without ipmi_mutex() could both see an
// empty slot.
IpmiTransport& ipmi_transport() {
  auto& t = slot();
  if (!t) t = make_platform_ipmi_transport();
  return *t;
}

// Takes ipmi_mutex() itself, so a caller already holding it would deadlock on the non-recursive
// mutex. The old transport is destroyed under the lock, and its connection with it.
void set_ipmi_transport(std::unique_ptr<IpmiTransport> transport) {
  std::lock_guard<std::mutex> lock(ipmi_mutex());
  slot() = std::move(transport);
}

std::unique_ptr<IpmiTransport> make_platform_ipmi_transport() {
  return std::make_unique<IpmiWmiTransport>();
}

// Owns one COM initialisation and the objects obtained under it. Pointers stay null until
// obtained, so a half-built connection can be destroyed at any step of open().
struct IpmiWmiTransport::Connection {
  std::thread::id thread = std::this_thread::get_id();
  w32::WmiLocator* locator = nullptr;
  w32::WmiServices* services = nullptr;
  w32::WmiObject* in_signature = nullptr;  // RequestResponse's in-parameters
  w32::wstring path;                       // the provider instance's __RELPATH

  // Releases the objects; COM is uninitialised only on the thread that initialised it.
  ~Connection() {
    // The objects are released before CoUninitialize, since COM pointers must not be used once the
    // thread has left COM.
    w32::WmiBackend& com = w32::wmi_backend();
    if (in_signature) com.Release(in_signature);
    if (services) com.Release(services);
    if (locator) com.Release(locator);
    if (thread == std::this_thread::get_id()) com.CoUninitialize();
  }
};

IpmiWmiTransport::IpmiWmiTransport() = default;
IpmiWmiTransport::~IpmiWmiTransport() = default;

void IpmiWmiTransport::close() {
  connection_.reset();
}

// Builds the connection in a local and stores it in connection_ only when every step has
// succeeded. After the local exists, an early return cleans up through its destructor; the
// failures before that must uninitialise COM by hand.
int IpmiWmiTransport::open() {
  w32::WmiBackend& com = w32::wmi_backend();
  w32::HRESULT hr = com.CoInitializeEx(nullptr, w32::COINIT_MULTITHREADED);
  if (w32::FAILED(hr)) {
    spdlog::debug("IPMI: COM initialisation failed: 0x{:x}", static_cast<uint32_t>(hr));
    return -ENODEV;
  }
  hr = com.CoInitializeSecurity(nullptr, -1, nullptr, w32::RPC_C_AUTHN_LEVEL_DEFAULT,
                                w32::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, w32::EOAC_NONE, nullptr);
  // RPC_E_TOO_LATE means that security was already set for this process, which happens from the
  // second open on, so it is no failure.
  if (w32::FAILED(hr) && hr != w32::RPC_E_TOO_LATE) {
    spdlog::debug("IPMI: COM security failed: 0x{:x}", static_cast<uint32_t>(hr));
    com.CoUninitialize();
    return -ENODEV;
  }
  auto c = std::make_unique<Connection>();
  if (wmi_connect(&c->locator, &c->services, "ROOT\\WMI", spdlog::level::debug) != 0) {
    // A default thread id equals that of no running thread, so the destructor skips CoUninitialize
    // and the count is not lowered twice.
    c->thread = {};  // wmi_connect uninitialised COM already
    return -ENODEV;
  }
  w32::WmiEnumerator* found = nullptr;
  hr = com.ExecQuery(c->services, W("WQL"), W("SELECT * FROM Microsoft_IPMI"),
                     w32::WBEM_FLAG_RETURN_IMMEDIATELY | w32::WBEM_FLAG_FORWARD_ONLY, &found);
  if (w32::SUCCEEDED(hr)) {
    w32::WmiObject* instance = nullptr;
    w32::ULONG n = 0;
    // Only the first instance is taken. The query returns at once, so Next is where the wait for a
    // result happens.
    if (com.Next(found, w32::WBEM_INFINITE, 1, &instance, &n) == w32::WBEM_S_NO_ERROR && n == 1) {
      w32::WmiVariant relpath;
      if (w32::SUCCEEDED(com.Get(instance, W("__RELPATH"), &relpath)) && relpath.vt == w32::VT_BSTR)
        c->path = relpath.bstr;
      com.VariantClear(&relpath);
      com.Release(instance);
    }
    com.Release(found);
  }
  // The path is empty when the query failed, found nothing or gave no string __RELPATH, so one
  // check covers all three.
  if (c->path.empty()) {
    spdlog::debug("IPMI: no Microsoft_IPMI instance (0x{:x})", static_cast<uint32_t>(hr));
    return -ENODEV;
  }
  w32::WmiObject* cls = nullptr;
  // The parameter signature comes from the class definition, whereas the call itself is addressed
  // to the instance path.
  hr = com.GetObject(c->services, W("Microsoft_IPMI"), &cls);
  if (w32::SUCCEEDED(hr)) {
    hr = com.GetMethod(cls, W("RequestResponse"), &c->in_signature);
    com.Release(cls);
  }
  if (w32::FAILED(hr)) {
    spdlog::debug("IPMI: no RequestResponse method: 0x{:x}", static_cast<uint32_t>(hr));
    return -ENODEV;
  }
  connection_ = std::move(c);
  return 0;
}

int IpmiWmiTransport::cmdraw(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, uint8_t bus,
                             const uint8_t* sdata, int slen, uint8_t* rdata, int* rlen,
                             uint8_t* ccode) {
  if (slen < 0 || (slen > 0 && !sdata) || !rlen || *rlen < 0 || (*rlen > 0 && !rdata) || !ccode)
    return -EINVAL;
  if (bus != 0) return -EINVAL;
  // A connection another thread opened is left to it; this thread opens its own.
  if (connection_ && connection_->thread != std::this_thread::get_id()) {
    connection_->thread = {};
    connection_.reset();
  }
  if (!connection_) {
    if (const int rc = open(); rc < 0) return rc;
  }

  w32::WmiBackend& com = w32::wmi_backend();
  w32::WmiObject* in = nullptr;
  w32::HRESULT hr = com.SpawnInstance(connection_->in_signature, &in);
  if (w32::FAILED(hr)) return -EIO;
  w32::WmiVariant size;
  size.vt = w32::VT_I4;
  size.int_value = slen;
  w32::WmiVariant data;
  data.vt = w32::VT_ARRAY | w32::VT_UI1;
  if (slen > 0) data.bytes.assign(sdata, sdata + slen);
  const std::pair<const w32::WCHAR*, w32::WmiVariant> params[] = {
      {W("Command"), byte_value(cmd)}, {W("NetworkFunction"), byte_value(netfn)},
      {W("Lun"), byte_value(lun)},     {W("ResponderAddress"), byte_value(sa)},
      {W("RequestDataSize"), size},    {W("RequestData"), data}};
  // After a failed Put the rest are skipped and hr carries the error past ExecMethod, so the
  // in-parameters are released at a single place.
  for (const auto& [name, value] : params) {
    if (w32::SUCCEEDED(hr)) hr = com.Put(in, name, value);
  }
  w32::WmiObject* out = nullptr;
  if (w32::SUCCEEDED(hr))
    hr = com.ExecMethod(connection_->services, connection_->path, W("RequestResponse"), in, &out);
  com.Release(in);
  if (w32::FAILED(hr)) {
    spdlog::debug("IPMI: RequestResponse failed: 0x{:x}", static_cast<uint32_t>(hr));
    // A semaphore timeout is reported apart from other failures because it means that the BMC did
    // not answer.
    return hr == w32::HRESULT_FROM_WIN32(w32::ERROR_SEM_TIMEOUT) ? -ETIMEDOUT : -EIO;
  }
  w32::WmiVariant code, response;
  // The types are checked before the values are used; a reply of another shape is an I/O error and
  // leaves ccode and rlen untouched.
  const bool read = w32::SUCCEEDED(com.Get(out, W("CompletionCode"), &code)) &&
                    (code.vt == w32::VT_UI1 || code.vt == w32::VT_I4) &&
                    w32::SUCCEEDED(com.Get(out, W("ResponseData"), &response)) &&
                    response.vt == (w32::VT_ARRAY | w32::VT_UI1);
  com.Release(out);
  if (!read) return -EIO;
  *ccode = static_cast<uint8_t>(code.int_value);
  // The response begins with the completion code; the answer's data bytes follow it.
  const int have = response.bytes.empty() ? 0 : static_cast<int>(response.bytes.size()) - 1;
  // A response of 00 01 02 has 2 data bytes; with *rlen 8 both are copied, with *rlen 1 only the
  // first.
  const int n = std::min(have, *rlen);
  // The check also covers a null rdata, which is accepted when *rlen is 0.
  if (n > 0) std::memcpy(rdata, response.bytes.data() + 1, static_cast<size_t>(n));
  *rlen = n;
  return 0;
}

}  // namespace zolva
