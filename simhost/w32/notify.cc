/*
 * Routes events from the simulated machine's notification bus to the callbacks and windows that
 * asked for them. RegisterDeviceNotificationW checks the filter, starts the process's one current
 * listener and stores a registration; the listener then calls deliver, which picks the matching
 * registrations, builds a broadcast record for each and hands it over. One mutex guards the
 * registrations, sinks and listener, and it is released before a sink or window is called. A
 * service recipient also needs a sink from set_notification_sink, and until it has one its
 * registrations are passed over.
 */
#include "w32/notify.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "simhost/machine/notify_bus.h"
#include "simhost/w32/internal.h"
#include "w32/window.h"

namespace w32 {
namespace {

using detail::fail;

// interface_filter decides which of the later fields count: interface_class and all_classes when
// it is true, handle and device when it is false.
struct Registration {
  HANDLE recipient;
  bool window;            // DEVICE_NOTIFY_WINDOW_HANDLE: sent to the window as WM_DEVICECHANGE
  bool interface_filter;  // else a handle filter
  GUID interface_class;
  bool all_classes;
  HANDLE handle;       // handle filter: the handle registered
  std::string device;  // its object's device_name()
};

// Sinks are keyed by recipient and kept apart from the registrations, so a sink can be set before
// or after registering and serves all service registrations of that recipient.
struct Registry {
  std::mutex mutex;
  std::map<uintptr_t, Registration> regs;
  std::map<HANDLE, detail::NotificationSink> sinks;
  // Ids count up by 4 (0xD0000, 0xD0004, ...) and are not reused after unregistering, so an old
  // HDEVNOTIFY does not come to name a newer registration.
  uintptr_t next = 0xD0000;
  std::unique_ptr<simhost::NotifyListener> listener;
  std::string listener_root;
};

Registry& registry() {
  static auto* r = new Registry;  // lives until exit: the listener thread may still deliver
  return *r;
}

// Expects the braced text form. All eleven fields must convert, otherwise g is left untouched. The
// scan goes into unsigned because %x stores a full unsigned int; the narrower members are cast
// afterwards.
bool parse_guid(const std::string& s, GUID* g) {
  unsigned a, b, c, d[8];
  if (std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &a, &b, &c, &d[0], &d[1],
                  &d[2], &d[3], &d[4], &d[5], &d[6], &d[7]) != 11)
    return false;
  g->Data1 = a;
  g->Data2 = static_cast<uint16_t>(b);
  g->Data3 = static_cast<uint16_t>(c);
  for (int i = 0; i < 8; ++i) g->Data4[i] = static_cast<uint8_t>(d[i]);
  return true;
}

// Strips a leading "\\.\" or "\\?\" so that "\\.\Dev0" and "Dev0" compare equal. A string that is
// only the prefix is returned as it is.
std::string bare_device(std::string s) {
  if (s.size() > 4 && s[0] == '\\' && s[1] == '\\' && (s[2] == '.' || s[2] == '?') && s[3] == '\\')
    s = s.substr(4);
  return s;
}

// Runs as the listener's callback. Power events go out as a broadcast and need no registration;
// the other kinds are matched against the registry.
void deliver(const simhost::DeviceEvent& e) {
  if (e.kind == "power") {
    detail::broadcast_power_event(e.power_event);
    return;
  }
  // Calls are collected under the lock and made after it. A sink that registers or unregisters
  // takes the same non-recursive mutex and would deadlock if called inside the loop. The sinks are
  // copied, so erasing one meanwhile does not pull it from under the call.
  std::vector<std::pair<detail::NotificationSink, std::vector<uint8_t>>> calls;
  std::vector<std::pair<HWND, std::vector<uint8_t>>> window_calls;
  // One value serves all collected records, because it depends only on the event's kind and not on
  // the registration.
  DWORD type = 0;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    for (const auto& [id, reg] : r.regs) {
      auto sink = r.sinks.find(reg.recipient);
      if (!reg.window && (sink == r.sinks.end() || !sink->second)) continue;
      std::vector<uint8_t> rec;
      if (e.kind == "arrival" || e.kind == "removal") {
        GUID cls{};
        // An event whose class cannot be parsed reaches nobody, not even a registration for all
        // classes.
        if (!reg.interface_filter || !parse_guid(e.interface_class, &cls)) continue;
        if (!reg.all_classes && !(cls == reg.interface_class)) continue;
        const std::u16string name = detail::widen(e.path);
        // The size counts the name in two-byte units plus its terminator: 10 units take 22 bytes
        // after the offset of dbcc_name.
        const size_t size =
            offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * 2;
        // A short name can end before the struct's padded size. The buffer is then still a whole
        // struct, while dbcc_size keeps the shorter real length.
        rec.assign(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)), 0);
        auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(rec.data());
        b->dbcc_size = static_cast<DWORD>(size);
        b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        b->dbcc_classguid = cls;
        std::memcpy(rec.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), name.c_str(),
                    (name.size() + 1) * 2);
        type = e.kind == "arrival" ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
      } else if (e.kind == "custom") {
        GUID ev{};
        if (reg.interface_filter || !parse_guid(e.guid, &ev)) continue;
        // Both names are stripped of their prefix and compared without regard to case, so the
        // event may spell the device differently from the registration.
        if (strcasecmp(bare_device(reg.device).c_str(), bare_device(e.device).c_str()) != 0)
          continue;
        const size_t size = offsetof(DEV_BROADCAST_HANDLE, dbch_data) + e.data.size();
        rec.assign(std::max(size, sizeof(DEV_BROADCAST_HANDLE)), 0);
        auto* b = reinterpret_cast<DEV_BROADCAST_HANDLE*>(rec.data());
        b->dbch_size = static_cast<DWORD>(size);
        b->dbch_devicetype = DBT_DEVTYP_HANDLE;
        b->dbch_handle = reg.handle;
        // The same value RegisterDeviceNotificationW returned, so a recipient with several
        // registrations can tell which one matched.
        b->dbch_hdevnotify = reinterpret_cast<HDEVNOTIFY>(id);
        b->dbch_eventguid = ev;
        b->dbch_nameoffset = e.name_offset;
        if (!e.data.empty())
          std::memcpy(rec.data() + offsetof(DEV_BROADCAST_HANDLE, dbch_data), e.data.data(),
                      e.data.size());
        type = DBT_CUSTOMEVENT;
      } else {
        continue;
      }
      // For a callback the sink iterator is valid here, since registrations without a sink were
      // skipped at the top of the loop.
      if (reg.window)
        window_calls.emplace_back(static_cast<HWND>(reg.recipient), std::move(rec));
      else
        calls.emplace_back(sink->second, std::move(rec));
    }
  }
  for (auto& [sink, rec] : calls)
    sink(type, reinterpret_cast<const DEV_BROADCAST_HDR*>(rec.data()));
  for (auto& [window, rec] : window_calls)
    detail::send_to_window(window, WM_DEVICECHANGE, type, rec.data(), rec.size());
  // The receiving side of the poster's "notify" line: from here on the event is the program's
  // (its callbacks have returned; its windows have it in their queues), which a test awaits
  // before acting on what the program has received.
  detail::record(detail::path_machine().get(), "notify.delivered", e.to_json(),
                 {{"callbacks", calls.size()}, {"windows", window_calls.size()}});
}

// Starts this process's listener on the machine's bus once (again after the machine changed).
// Needs r.mutex. False when the socket cannot be bound.
bool listen(Registry& r, const simhost::Machine& m) {
  if (r.listener && r.listener_root == m.root()) return true;
  auto l = std::make_unique<simhost::NotifyListener>(m.root(), deliver);
  try {
    l->start();
  } catch (const std::exception&) {
    // Nothing in r has changed yet, so a listener for an earlier root stays in place when the new
    // one fails to start.
    return false;
  }
  if (r.listener) r.listener.release();  // its thread may hold the registry; leave it running down
  r.listener = std::move(l);
  r.listener_root = m.root();
  return true;
}

}  // namespace

// Checks come first and the registry changes last, so a refused call leaves no registration
// behind. The errors are distinct, and their order decides which one a caller with several
// mistakes sees.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  auto m = detail::machine();
  if (!m) {
    SetLastError(ERROR_NOT_READY);
    return nullptr;
  }
  // The mask lets through only bits 1 and 4: flags of 5 pass, flags of 2 are refused.
  if (!recipient || !filter || (flags & ~0x5u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto hit = simhost::hit_fault(*m, "RegisterDeviceNotificationW", "")) {
    SetLastError(hit->error);
    return nullptr;
  }
  // The window flag is zero, so a window recipient is recognised by the service bit being absent.
  const bool window = (flags & DEVICE_NOTIFY_SERVICE_HANDLE) == 0;
  if (window && !detail::is_window(static_cast<HWND>(recipient))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  const auto* hdr = static_cast<const DEV_BROADCAST_HDR*>(filter);
  Registration reg{recipient, window, false, {}, (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0,
                   nullptr,   {}};
  if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
    // The size must cover the whole struct before the filter is cast to it and its class GUID is
    // read.
    if (hdr->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    reg.interface_filter = true;
    reg.interface_class =
        static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter)->dbcc_classguid;
  } else if (hdr->dbch_devicetype == DBT_DEVTYP_HANDLE) {
    // Only dbch_handle is read from this filter, so a caller may stop short of the event GUID and
    // what follows it.
    if (hdr->dbch_size < offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid)) {
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    reg.handle = static_cast<const DEV_BROADCAST_HANDLE*>(filter)->dbch_handle;
    auto e = detail::find_handle(reg.handle);
    if (!e) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // The name is taken now; deliver compares this text and does not look the handle up again.
    reg.device = e->object->device_name();
  } else {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  // deliver needs the mutex held here, so an event that arrives once the listener runs waits until
  // the registration below is stored.
  if (!listen(r, *m)) {
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  uintptr_t id = r.next;
  r.next += 4;
  r.regs[id] = reg;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HDEVNOTIFY>(id);
}

// Erasing reports how many entries went, so a null, unknown or already removed handle gives
// ERROR_INVALID_HANDLE.
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  if (!r.regs.erase(reinterpret_cast<uintptr_t>(handle))) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

namespace detail {
// Power broadcasts need the listener but no registration, so this starts it alone. Without a
// machine it does nothing, and a failed start is not reported.
void listen_for_broadcasts() {
  auto m = machine();
  if (!m) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  listen(r, *m);
}

// An empty sink removes the entry. The recipient's registrations stay, and get events again once a
// new sink is set.
void set_notification_sink(HANDLE recipient, NotificationSink sink) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  if (sink)
    r.sinks[recipient] = std::move(sink);
  else
    r.sinks.erase(recipient);
}
}  // namespace detail

}  // namespace w32
