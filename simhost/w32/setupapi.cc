// SetupAPI over the simulated device tree.
#include "w32/setupapi.h"

#include <fmt/format.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "simhost/machine/devices.h"
#include "simhost/w32/driver_install_hooks.h"
#include "simhost/w32/internal.h"
#include "w32/text.h"

namespace w32 {
namespace {

using detail::fail;

// Setup class given to controller nodes. SetupDiGetClassDevsW compares it when the caller selects
// by setup class, not by interface class.
constexpr GUID kScsiAdapterClass = {
    0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID kDiskDriveClass = {
    0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Slots and the control device share this class, so a query for it returns both kinds.
constexpr GUID kSystemClass = {
    0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Driver-info size without the trailing date and version: 16 header bytes plus three 256-character
// names (1536 bytes) make 1552. A caller that passes it in cbSize has no room for those two
// fields.
constexpr DWORD kSizeDriverInfoV1 = 1552;
// The control device of the storage kernel driver and its interface path.
constexpr GUID kZolvaControlInterface = {
    0x952826E2, 0xF467, 0x4F78, {0xBB, 0x22, 0xA3, 0xEF, 0xC8, 0x6C, 0x4A, 0x1D}};
constexpr const char* kZolvaControlPath =
    "\\\\?\\root#zolvactl#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";

// One interface of a device. The path is what SetupDiOpenDeviceInterfaceW matches, and flags go
// out unchanged in SP_DEVICE_INTERFACE_DATA.
struct Iface {
  GUID cls;
  std::string path;
  DWORD flags;
};

// The kind decides where property looks up a value, which drivers compatible_drivers offers and
// whether DiInstallDevice changes a binding.
enum class NodeKind { kController, kSlot, kDisk, kControl };

// A copy of one device as it was when snapshot ran. The copy does not follow later changes;
// property goes back to the machine through controller or disk_id to get current values.
struct Node {
  NodeKind kind;
  DEVINST inst;
  std::string instance_id;
  GUID setup_class;
  std::vector<Iface> ifaces;
  uint32_t controller = 0;  // kController, kSlot
  std::string disk_id;      // kDisk
};

// One entry of a compatible driver list. The product flag is what DiInstallDevice uses to choose
// between the product and the inbox binding.
struct Driver {
  std::string desc, mfg, provider, inf, section, hardware_id;
  bool product = false;
};

// Device paths and instance ids are compared without regard to case, as Windows does.
bool same_text(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Flattens the machine into nodes: each present controller followed by its slot, then the control
// device, then the disks. The inst values must stay unique because add_device identifies a device
// by them: 0x50 for the control device, 0x100 and 0x200 plus the controller index, 0x1000 plus the
// disk number. Controller 1 is 0x101 and its slot 0x201, so a controller index has to stay below
// 0x100.
std::vector<Node> snapshot(const simhost::Machine& m) {
  std::vector<Node> out;
  const auto ctrls = simhost::nvme_controllers(m);
  for (const auto& c : *ctrls) {
    // A pulled controller is not in the tree (its slot stays): the calls that name it answer
    // as for a device that is gone.
    if (c.present)
      out.push_back(Node{NodeKind::kController,
                         0x100 + c.index,
                         c.instance_id,
                         kScsiAdapterClass,
                         {Iface{GUID_DEVINTERFACE_STORAGEPORT, c.storport_path,
                                c.config.interface_active ? SPINT_ACTIVE : 0}},
                         c.index,
                         ""});
    // A slot has no interfaces, so it can be found by setup class, by instance id or with
    // DIGCF_ALLCLASSES, but not by an interface query.
    out.push_back(
        Node{NodeKind::kSlot, 0x200 + c.index, c.slot_instance_id, kSystemClass, {}, c.index, ""});
  }
  // The storage kernel driver's control device lists its interface class while host.json
  // says the driver is present (`kdriver.present`, true when not given).
  const auto& raw = m.host().raw;
  // Only an explicit boolean false hides the control device. A missing section, a missing key or a
  // value of another type leaves it listed.
  bool driver_present = true;
  if (raw.is_object() && raw.contains("kdriver") && raw["kdriver"].is_object()) {
    // The value is fetched as JSON rather than as bool, because asking for a bool would throw when
    // host.json holds another type.
    const auto& present = raw["kdriver"].value("present", nlohmann::json(true));
    driver_present = !present.is_boolean() || present.get<bool>();
  }
  if (driver_present)
    out.push_back(Node{NodeKind::kControl,
                       0x50,
                       "ROOT\\ZOLVACTL\\0000",
                       kSystemClass,
                       {Iface{kZolvaControlInterface, kZolvaControlPath, SPINT_ACTIVE}},
                       0,
                       ""});
  const auto disks = simhost::disk_nodes(m);
  for (const auto& d : *disks)
    out.push_back(Node{NodeKind::kDisk,
                       0x1000 + d.number,
                       d.instance_id,
                       kDiskDriveClass,
                       {Iface{GUID_DEVINTERFACE_DISK, d.interface_path, SPINT_ACTIVE}},
                       0,
                       d.id});
  return out;
}

// State behind an HDEVINFO. The machine pointer is set before the handle is handed out and is read
// without the lock; the mutex guards devices, opened and drivers.
struct DevInfoSet final : detail::Object {
  const char* kind() const override { return "devinfo-set"; }
  std::shared_ptr<const simhost::Machine> machine;
  std::mutex mutex;
  // Once the handle is out, this list only grows. Callers hold positions in it (Reserved is the
  // index plus one), and opened and drivers refer to it by index, so removing or reordering
  // entries would redirect them.
  std::vector<Node> devices;
  // Interfaces the set holds: (device index, interface index); erased entries are cleared.
  std::vector<std::optional<std::pair<size_t, size_t>>> opened;
  // A missing key means no list was built; an empty vector means it was built and nothing fits.
  std::map<size_t, std::vector<Driver>> drivers;  // built compatible lists by device index
};

// The returned shared_ptr keeps the set alive for the rest of a call, even if another thread
// destroys the handle meanwhile.
std::shared_ptr<DevInfoSet> find_set(HDEVINFO set) {
  return detail::find_as<DevInfoSet>(set);
}

// The device of an SP_DEVINFO_DATA of this set, or nullptr with the last error set.
Node* device_of(DevInfoSet& s, const SP_DEVINFO_DATA* info, size_t* index) {
  if (!info || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  // Reserved is a one-based position, so a zeroed struct that was never filled is refused. In a
  // set of two devices, 1 and 2 are valid and 3 fails.
  if (info->Reserved == 0 || info->Reserved > s.devices.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  *index = info->Reserved - 1;
  // This points into the vector, so the caller must hold the set's mutex while using it. A
  // push_back in add_device may move the nodes, which is why callers that drop the lock copy the
  // node first.
  return &s.devices[*index];
}

// Writes the one-based position that device_of later turns back into an index. cbSize is left as
// the caller set it.
void fill_info(const Node& n, size_t index, SP_DEVINFO_DATA* info) {
  info->ClassGuid = n.setup_class;
  info->DevInst = n.inst;
  info->Reserved = index + 1;
}

// Returns the existing index when the device is already in the set, so opening it twice keeps its
// position and its driver list. The node stored first is kept, not refreshed. Needs the set's
// mutex.
size_t add_device(DevInfoSet& s, const Node& n) {
  for (size_t i = 0; i < s.devices.size(); ++i)
    if (s.devices[i].inst == n.inst) return i;
  s.devices.push_back(n);
  return s.devices.size() - 1;
}

// Hands out an interface and records it in opened. The caller holds the mutex and passes valid
// indexes. Each success adds an entry, so enumerating one interface twice gives two entries that
// are deleted separately.
bool fill_iface(DevInfoSet& s, size_t dev, size_t iface, SP_DEVICE_INTERFACE_DATA* data) {
  if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return false;
  }
  // Pushed before Reserved is set below: the new size of opened is the one-based number of this
  // entry.
  s.opened.push_back(std::make_pair(dev, iface));
  const Iface& f = s.devices[dev].ifaces[iface];
  data->InterfaceClassGuid = f.cls;
  data->Flags = f.flags;
  data->Reserved = s.opened.size();
  return true;
}

// Looks up one string property, or nullopt when the device does not have it, which the caller
// reports as ERROR_NOT_FOUND. Apart from the instance id and fixed texts, values come from the
// machine at the time of the call, so a driver change shows up through a set made before it.
std::optional<std::string> property(const simhost::Machine& m, const Node& n, const DEVPROPKEY& k) {
  auto is = [&](const DEVPROPKEY& want) { return k.fmtid == want.fmtid && k.pid == want.pid; };
  // Answered from the node itself and before the kinds are told apart, so it works for every kind,
  // even for a disk that has since gone.
  if (is(DEVPKEY_Device_InstanceId)) return n.instance_id;
  if (n.kind == NodeKind::kController || n.kind == NodeKind::kSlot) {
    const auto ctrls = simhost::nvme_controllers(m);
    if (n.controller >= ctrls->size()) return std::nullopt;
    const auto& c = (*ctrls)[n.controller];
    if (n.kind == NodeKind::kSlot) {
      if (is(DEVPKEY_Device_LocationInfo)) return c.config.slot.location_info();
      if (is(DEVPKEY_Device_DriverDesc)) return std::string("PCI Express Downstream Switch Port");
      if (is(DEVPKEY_Device_DriverInfPath)) return std::string("machine.inf");
      // Slot names are numbered from 200: the slot of controller 1 is \Device\NTPNP_PCI0201.
      if (is(DEVPKEY_Device_PDOName))
        return fmt::format("\\Device\\NTPNP_PCI{:04d}", 200 + n.controller);
      if (is(DEVPKEY_Device_Parent)) return std::string("ACPI\\PNP0A08\\0");
      return std::nullopt;
    }
    if (is(DEVPKEY_Device_LocationInfo)) return c.config.pci.location_info();
    if (is(DEVPKEY_Device_DriverDesc)) return c.driver_desc();
    if (is(DEVPKEY_Device_DriverInfPath)) return c.driver_inf_path();
    if (is(DEVPKEY_Device_PDOName)) return c.pdo_name;
    if (is(DEVPKEY_Device_Parent)) return c.slot_instance_id;
    return std::nullopt;
  }
  if (n.kind == NodeKind::kControl) return std::nullopt;  // only its instance id
  const auto disks = simhost::disk_nodes(m);
  const simhost::DiskNode* d = nullptr;
  // Matched by id, since the node carries no disk number. A disk that has left the machine is not
  // found and has no properties beyond its instance id.
  for (const auto& each : *disks)
    if (each.id == n.disk_id) d = &each;
  if (!d) return std::nullopt;
  if (is(DEVPKEY_Device_FriendlyName)) return d->friendly_name;
  if (is(DEVPKEY_Device_LocationInfo))
    return fmt::format("Bus Number 0, Target Id {}, LUN 0", d->number);
  if (is(DEVPKEY_Device_DriverDesc)) return std::string("Disk drive");
  if (is(DEVPKEY_Device_DriverInfPath)) return std::string("disk.inf");
  // Eight hex digits counted from 0x40, so disk 1 becomes \Device\00000041.
  if (is(DEVPKEY_Device_PDOName)) return fmt::format("\\Device\\{:08X}", 0x40 + d->number);
  if (is(DEVPKEY_Device_Parent)) {
    // A negative controller marks a disk that is not behind an NVMe controller; it gets the fixed
    // root id below as its parent.
    if (d->controller >= 0)
      return simhost::nvme_controllers(m)->at(static_cast<size_t>(d->controller)).instance_id;
    return std::string("ROOT\\SIMHOST_SAS\\0000");
  }
  return std::nullopt;
}

// Builds the driver list for a node. The order matters, since callers pick a driver by position:
// for a controller the inbox driver comes before the product's, when both are allowed. Slots and
// the control device get an empty list.
std::vector<Driver> compatible_drivers(const simhost::Machine& m, const Node& n) {
  std::vector<Driver> out;
  if (n.kind == NodeKind::kController) {
    const auto ctrls = simhost::nvme_controllers(m);
    const auto& c = ctrls->at(n.controller);
    // Drops the last part of the instance id. The search starts at 4 to step over the backslash of
    // the "PCI\" prefix: "PCI\VEN_X&DEV_Y\3" becomes "PCI\VEN_X&DEV_Y". Without a second backslash
    // the whole id is used.
    const std::string hwid = n.instance_id.substr(0, n.instance_id.find('\\', 4));
    if (c.config.inbox_driver_compatible)
      out.push_back({"Standard NVM Express Controller", "Standard NVM Express Controller",
                     "Microsoft", "C:\\Windows\\INF\\stornvme.inf", "Stornvme_Inst", hwid, false});
    if (c.config.product_driver_compatible)
      out.push_back({"Zolva NVMe Controller", "Zolva", "Zolva", "C:\\Windows\\INF\\oem7.inf",
                     "Zolva_Inst", hwid, true});
  } else if (n.kind == NodeKind::kDisk) {
    out.push_back({"Disk drive", "(Standard disk drives)", "Microsoft",
                   "C:\\Windows\\INF\\disk.inf", "disk_install", "GenDisk", false});
  }
  return out;
}

// Copies into a fixed array and cuts what does not fit: a capacity of 256 takes 255 characters and
// the terminator. Capacity must be at least 1, because capacity - 1 is unsigned.
void copy_wide(WCHAR* dst, size_t capacity, const std::string& s) {
  std::u16string w = detail::widen(s);
  size_t n = std::min(w.size(), capacity - 1);
  std::memcpy(dst, w.data(), n * 2);
  dst[n] = 0;
}

// Counterpart of fail for functions that return a set, whose failure value is INVALID_HANDLE_VALUE
// rather than FALSE.
HDEVINFO fail_set(DWORD e) {
  SetLastError(e);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

// Makes a set from one snapshot, filtered in one of three ways: everything with DIGCF_ALLCLASSES,
// by interface class with DIGCF_DEVICEINTERFACE, otherwise by setup class. No match still gives a
// valid, empty set.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, LPCWSTR enumerator, HWND, DWORD flags) {
  auto m = detail::machine();
  if (!m) return fail_set(ERROR_NOT_READY);
  // The filter below dereferences class_guid unless DIGCF_ALLCLASSES is set, so a null is accepted
  // only with that flag.
  if (!class_guid && !(flags & DIGCF_ALLCLASSES)) return fail_set(ERROR_INVALID_PARAMETER);
  if (enumerator && *enumerator && (flags & DIGCF_DEVICEINTERFACE))
    return fail_set(ERROR_INVALID_PARAMETER);
  if (auto hit = simhost::hit_fault(*m, "SetupDiGetClassDevsW", "")) return fail_set(hit->error);
  auto s = std::make_shared<DevInfoSet>();
  s->machine = m;
  try {
    for (auto& n : snapshot(*m)) {
      bool take = flags & DIGCF_ALLCLASSES;
      if (!take && (flags & DIGCF_DEVICEINTERFACE)) {
        // One interface of the wanted class is enough to take the device. All its interfaces come
        // along, and SetupDiEnumDeviceInterfaces filters by class again.
        for (const auto& f : n.ifaces) take = take || f.cls == *class_guid;
      } else if (!take) {
        take = n.setup_class == *class_guid;
      }
      if (take) s->devices.push_back(std::move(n));
    }
  } catch (const std::exception&) {
    return fail_set(ERROR_GEN_FAILURE);
  }
  SetLastError(ERROR_SUCCESS);
  return detail::add_handle(s);
}

// Starts an empty set. SetupDiOpenDeviceInterfaceW and SetupDiOpenDeviceInfoW add devices to it
// later.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID*, HWND) {
  auto m = detail::machine();
  if (!m) return fail_set(ERROR_NOT_READY);
  if (auto hit = simhost::hit_fault(*m, "SetupDiCreateDeviceInfoList", ""))
    return fail_set(hit->error);
  auto s = std::make_shared<DevInfoSet>();
  s->machine = m;
  SetLastError(ERROR_SUCCESS);
  return detail::add_handle(s);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  // Checked first so that a handle of another kind is refused instead of removed. A second destroy
  // of the same set fails here too.
  if (!find_set(set)) return fail(ERROR_INVALID_HANDLE);
  detail::remove_handle(set);
  return TRUE;
}

// Callers count index up from 0 until ERROR_NO_MORE_ITEMS; with two devices, indexes 0 and 1
// succeed and 2 ends the loop.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* info) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!info || info->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  std::lock_guard<std::mutex> g(s->mutex);
  if (index >= s->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
  fill_info(s->devices[index], index, info);
  return TRUE;
}

// Without info, index counts the matching interfaces over all devices of the set; with info, only
// those of that device. Each success also registers the interface in the set.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* info, const GUID* cls, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!cls || !data) return fail(ERROR_INVALID_PARAMETER);
  if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  if (auto hit = simhost::hit_fault(*s->machine, "SetupDiEnumDeviceInterfaces", ""))
    return fail(hit->error);
  std::lock_guard<std::mutex> g(s->mutex);
  size_t first = 0, last = s->devices.size();
  if (info) {
    size_t di;
    if (!device_of(*s, info, &di)) return FALSE;
    first = di, last = di + 1;
  }
  // Counts only matching interfaces, since seen++ runs after the class test. For index 1 the first
  // match compares 0 with 1 and moves on, and the second compares 1 with 1 and is returned.
  DWORD seen = 0;
  for (size_t d = first; d < last; ++d)
    for (size_t i = 0; i < s->devices[d].ifaces.size(); ++i)
      if (s->devices[d].ifaces[i].cls == *cls && seen++ == index)
        return fill_iface(*s, d, i, data) ? TRUE : FALSE;
  return fail(ERROR_NO_MORE_ITEMS);
}

// Meant to be called twice: first without a buffer to learn the size, which fails with
// ERROR_INSUFFICIENT_BUFFER, then with a buffer of that size.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detail_size,
                                      DWORD* required_size, SP_DEVINFO_DATA* info) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return fail(ERROR_INVALID_USER_BUFFER);
  std::lock_guard<std::mutex> g(s->mutex);
  // The optional is empty once SetupDiDeleteDeviceInterfaceData has removed the entry, so a
  // deleted interface fails like one that was never opened.
  if (data->Reserved == 0 || data->Reserved > s->opened.size() || !s->opened[data->Reserved - 1])
    return fail(ERROR_INVALID_PARAMETER);
  auto [dev, iface] = *s->opened[data->Reserved - 1];
  const std::u16string path = detail::widen(s->devices[dev].ifaces[iface].path);
  // Bytes up to DevicePath plus the path and its terminator in 2-byte characters. With the path at
  // offset 4, 50 characters need 4 + 102 = 106 bytes.
  const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                        (path.size() + 1) * 2);
  if (required_size) *required_size = need;
  // Filled before the buffer checks, so the sizing call delivers the device although it returns
  // FALSE. Callers use this to get from an interface to its device.
  if (info) {
    if (info->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    fill_info(s->devices[dev], dev, info);
  }
  if (!detail) {
    if (detail_size) return fail(ERROR_INVALID_USER_BUFFER);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // cbSize is the size of the fixed struct, not of the buffer; the buffer length comes in
  // detail_size.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
    return fail(ERROR_INVALID_USER_BUFFER);
  if (detail_size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * 2);
  return TRUE;
}

// Searches a fresh snapshot, not the devices already in the set, and adds the owner of the path.
// This is how an empty set gets its devices.
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, LPCWSTR device_path, DWORD flags,
                                 SP_DEVICE_INTERFACE_DATA* data) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!device_path) return fail(ERROR_INVALID_PARAMETER);
  if (flags & ~1u) return fail(ERROR_INVALID_FLAGS);
  const std::string path = detail::narrow(device_path);
  if (auto hit = simhost::hit_fault(*s->machine, "SetupDiOpenDeviceInterfaceW", path))
    return fail(hit->error);
  // The snapshot is taken before locking, so other calls on the set do not wait while the machine
  // is read.
  std::vector<Node> nodes;
  try {
    nodes = snapshot(*s->machine);
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  std::lock_guard<std::mutex> g(s->mutex);
  for (const auto& n : nodes)
    for (size_t i = 0; i < n.ifaces.size(); ++i)
      if (same_text(n.ifaces[i].path, path)) {
        // The interface index comes from the fresh node but is applied to the node stored in the
        // set. That works because both have the same kind, and a kind has a fixed list of
        // interfaces.
        size_t dev = add_device(*s, n);
        // Without data the interface is still recorded, but the caller gets no number by which to
        // delete it.
        if (!data) {
          s->opened.push_back(std::make_pair(dev, i));
          return TRUE;
        }
        return fill_iface(*s, dev, i, data) ? TRUE : FALSE;
      }
  return fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
}

BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return fail(ERROR_INVALID_USER_BUFFER);
  std::lock_guard<std::mutex> g(s->mutex);
  if (data->Reserved == 0 || data->Reserved > s->opened.size() || !s->opened[data->Reserved - 1])
    return fail(ERROR_INVALID_PARAMETER);
  // The entry is emptied, not erased, so the numbers of later entries stay valid: after deleting
  // entry 2 of 3, Reserved 3 still finds its interface. The device stays in the set.
  s->opened[data->Reserved - 1].reset();
  return TRUE;
}

// Finds a device by instance id in a fresh snapshot and adds it, or reuses it if present. Slots,
// which have no interface path, are opened this way.
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR instance_id, HWND, DWORD flags,
                            SP_DEVINFO_DATA* info) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!instance_id) return fail(ERROR_INVALID_PARAMETER);
  if (flags & ~0x7u) return fail(ERROR_INVALID_FLAGS);
  // Tested before anything is added, so a call with a bad struct leaves the set unchanged.
  if (info && info->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  const std::string id = detail::narrow(instance_id);
  if (auto hit = simhost::hit_fault(*s->machine, "SetupDiOpenDeviceInfoW", id))
    return fail(hit->error);
  std::vector<Node> nodes;
  try {
    nodes = snapshot(*s->machine);
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  std::lock_guard<std::mutex> g(s->mutex);
  for (const auto& n : nodes)
    if (same_text(n.instance_id, id)) {
      size_t dev = add_device(*s, n);
      if (info) fill_info(s->devices[dev], dev, info);
      return TRUE;
    }
  return fail(ERROR_NO_SUCH_DEVINST);
}

// Two-call protocol as for interface details. The node is copied under the lock, then the value is
// looked up and written as a terminated UTF-16 string.
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA* info, const DEVPROPKEY* key,
                               DEVPROPTYPE* type, BYTE* buffer, DWORD buffer_size,
                               DWORD* required_size, DWORD flags) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!key || !type) return fail(ERROR_INVALID_PARAMETER);
  if (flags) return fail(ERROR_INVALID_FLAGS);
  if (!buffer && buffer_size) return fail(ERROR_INVALID_USER_BUFFER);
  // Working on a copy lets property read the machine without the lock, while another thread may
  // add devices and move the stored nodes.
  Node node;
  {
    std::lock_guard<std::mutex> g(s->mutex);
    size_t di;
    Node* n = device_of(*s, info, &di);
    if (!n) return FALSE;
    node = *n;
  }
  if (auto hit = simhost::hit_fault(*s->machine, "SetupDiGetDevicePropertyW", node.instance_id))
    return fail(hit->error);
  std::optional<std::string> v;
  try {
    v = property(*s->machine, node, *key);
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  // Decided before the buffer size is looked at, so a missing property gives ERROR_NOT_FOUND even
  // when the buffer is too small.
  if (!v) return fail(ERROR_NOT_FOUND);
  const std::u16string w = detail::widen(*v);
  // Size in bytes with the terminator: "disk.inf" has 8 characters and needs 18.
  const DWORD need = static_cast<DWORD>((w.size() + 1) * 2);
  *type = DEVPROP_TYPE_STRING;
  if (required_size) *required_size = need;
  // need is at least 2, so a null buffer, which is accepted only with size 0, ends here and never
  // reaches the copy.
  if (buffer_size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, w.c_str(), need);
  return TRUE;
}

// Must run before SetupDiEnumDriverInfoW, SetupDiGetDriverInfoDetailW and DiInstallDevice, which
// read the stored list. Both driver types build the same compatible list.
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (driver_type != SPDIT_COMPATDRIVER && driver_type != SPDIT_CLASSDRIVER)
    return fail(ERROR_INVALID_PARAMETER);
  if (!info) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(s->mutex);
  size_t di;
  Node* n = device_of(*s, info, &di);
  if (!n) return FALSE;
  if (auto hit = simhost::hit_fault(*s->machine, "SetupDiBuildDriverInfoList", n->instance_id))
    return fail(hit->error);
  try {
    // Replaces an earlier list for the device, so driver numbers handed out before now refer to
    // the new one. If the build throws, the earlier list stays.
    s->drivers[di] = compatible_drivers(*s->machine, *n);
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  return TRUE;
}

// A null info drops the lists of all devices. Dropping a list that was never built succeeds as
// well.
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> g(s->mutex);
  if (!info) {
    s->drivers.clear();
    return TRUE;
  }
  size_t di;
  if (!device_of(*s, info, &di)) return FALSE;
  s->drivers.erase(di);
  return TRUE;
}

BOOL SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD, DWORD index,
                            SP_DRVINFO_DATA_W* driver) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!driver ||
      (driver->cbSize != sizeof(SP_DRVINFO_DATA_V2_W) && driver->cbSize != kSizeDriverInfoV1))
    return fail(ERROR_INVALID_USER_BUFFER);
  std::lock_guard<std::mutex> g(s->mutex);
  size_t di;
  if (!device_of(*s, info, &di)) return FALSE;
  auto it = s->drivers.find(di);
  // A list that was not built ends the enumeration just as one that has run out does.
  if (it == s->drivers.end() || index >= it->second.size()) return fail(ERROR_NO_MORE_ITEMS);
  const Driver& d = it->second[index];
  driver->DriverType = SPDIT_COMPATDRIVER;
  // One-based position in the list; SetupDiGetDriverInfoDetailW and DiInstallDevice find the
  // driver by this number, not by its names.
  driver->Reserved = index + 1;
  copy_wide(driver->Description, 256, d.desc);
  copy_wide(driver->MfgName, 256, d.mfg);
  copy_wide(driver->ProviderName, 256, d.provider);
  // The short struct ends before these two fields, so writing them there would run past the
  // caller's memory.
  if (driver->cbSize == sizeof(SP_DRVINFO_DATA_V2_W)) {
    driver->DriverDate = FILETIME{0, 0x01D00000};
    driver->DriverVersion = 0x000A000000000001ull;
  }
  return TRUE;
}

// Returns section, INF path and hardware id of a driver obtained from SetupDiEnumDriverInfoW. The
// list must still exist, since driver carries only a position in it.
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* info, SP_DRVINFO_DATA_W* driver,
                                 SP_DRVINFO_DETAIL_DATA_W* detail, DWORD detail_size,
                                 DWORD* required_size) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!driver ||
      (driver->cbSize != sizeof(SP_DRVINFO_DATA_V2_W) && driver->cbSize != kSizeDriverInfoV1))
    return fail(ERROR_INVALID_USER_BUFFER);
  std::lock_guard<std::mutex> g(s->mutex);
  size_t di;
  if (!device_of(*s, info, &di)) return FALSE;
  auto it = s->drivers.find(di);
  if (it == s->drivers.end() || driver->Reserved == 0 || driver->Reserved > it->second.size())
    return fail(ERROR_NO_DRIVER_SELECTED);
  const Driver& d = it->second[driver->Reserved - 1];
  if (auto hit = simhost::hit_fault(*s->machine, "SetupDiGetDriverInfoDetailW", d.desc))
    return fail(hit->error);
  const std::u16string hw = detail::widen(d.hardware_id);
  // The hardware id is a list of strings, so it takes two terminators. With the 64-bit layout
  // HardwareID starts at 1576, and "GenDisk" needs 1576 + (7 + 2) * 2 = 1594 bytes. The result is
  // never below the struct size.
  const DWORD need = std::max<DWORD>(
      sizeof(SP_DRVINFO_DETAIL_DATA_W),
      static_cast<DWORD>(offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + (hw.size() + 2) * 2));
  if (required_size) *required_size = need;
  if (!detail) return fail(detail_size ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
  if (detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W) ||
      detail_size < sizeof(SP_DRVINFO_DETAIL_DATA_W))
    return fail(ERROR_INVALID_USER_BUFFER);
  detail->InfDate = FILETIME{0, 0x01D00000};
  detail->CompatIDsOffset = 0;
  detail->CompatIDsLength = 0;
  copy_wide(detail->SectionName, 256, d.section);
  copy_wide(detail->InfFileName, 260, d.inf);
  copy_wide(detail->DrvDescription, 256, d.desc);
  // The buffer holds the fixed struct but not the id. The fields above are already filled and stay
  // usable, so a caller that only wants the INF path can accept this error.
  if (detail_size < need) {
    detail->HardwareID[0] = 0;
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(detail->HardwareID, hw.c_str(), (hw.size() + 1) * 2);
  detail->HardwareID[hw.size() + 1] = 0;
  return TRUE;
}

// Switches a controller to the chosen driver. The order is: copy node and driver under the lock,
// test for an injected fault, check that the controller is still there, set the binding, run the
// hooks, record the call.
BOOL DiInstallDevice(HWND, HDEVINFO set, SP_DEVINFO_DATA* info, SP_DRVINFO_DATA_W* driver,
                     DWORD flags, BOOL* need_reboot) {
  auto s = find_set(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (flags & ~0x3u) return fail(ERROR_INVALID_FLAGS);
  Node node;
  Driver chosen;
  {
    // The lock covers only the copying. The mutex is not recursive, so a hook that used this set
    // on the same thread would deadlock if it were still held.
    std::lock_guard<std::mutex> g(s->mutex);
    size_t di;
    Node* n = device_of(*s, info, &di);
    if (!n) return FALSE;
    node = *n;
    auto it = s->drivers.find(di);
    if (!driver || it == s->drivers.end() || driver->Reserved == 0 ||
        driver->Reserved > it->second.size())
      return fail(ERROR_NO_DRIVER_SELECTED);
    chosen = it->second[driver->Reserved - 1];
  }
  const auto& m = *s->machine;
  nlohmann::json args = {
      {"device", node.instance_id}, {"driver", chosen.desc}, {"inf", chosen.inf}};
  if (auto hit = simhost::hit_fault(m, "DiInstallDevice", node.instance_id)) {
    detail::record(&m, "DiInstallDevice", args, {{"error", hit->error}});
    return fail(hit->error);
  }
  bool reboot = false;
  try {
    // Only controllers have a binding to change. For a disk the call is recorded and succeeds
    // without altering the machine.
    if (node.kind == NodeKind::kController) {
      // Pulled since the set was made: Windows has no device to install the driver on.
      const auto now = simhost::nvme_controllers(m);
      if (node.controller >= now->size() || !(*now)[node.controller].present) {
        detail::record(&m, "DiInstallDevice", args, {{"error", ERROR_NO_SUCH_DEVINST}});
        return fail(ERROR_NO_SUCH_DEVINST);
      }
      simhost::set_nvme_binding(
          m, node.controller,
          chosen.product ? simhost::NvmeBinding::kProduct : simhost::NvmeBinding::kInbox);
      // Runs after the binding is set, so the hooks find the machine with the new driver.
      detail::run_driver_install_hooks(m, node.controller, chosen.product);
    }
    const auto& raw = m.host().raw;
    // Read from devices.install_needs_reboot in host.json; false when the section or the key is
    // absent.
    reboot = raw.contains("devices") && raw["devices"].is_object() &&
             raw["devices"].value("install_needs_reboot", false);
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  if (need_reboot) *need_reboot = reboot ? TRUE : FALSE;
  detail::record(&m, "DiInstallDevice", args, {{"error", 0}, {"need_reboot", reboot}});
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Bit 0x40 asks for zeroed memory. A request for 0 bytes allocates 1, so a null result means
// failure and nothing else.
void* GlobalAlloc(UINT flags, SIZE_T bytes) {
  void* p = (flags & 0x40) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

// Accepts null, as free does, and returns null, which is the success value of this call.
void* GlobalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

// Only a to z are folded, so accented letters differ by case. Both strings must be non-null and
// terminated.
int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  auto fold = [](char16_t c) -> char16_t {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  };
  for (;; ++a, ++b) {
    char16_t x = fold(*a), y = fold(*b);
    if (x != y) return x < y ? -1 : 1;
    // Reached only when both characters are equal, so one test covers the end of both strings. A
    // prefix sorts first: for "ab" and "abc" the terminator is compared with C and gives -1.
    if (!x) return 0;
  }
}

}  // namespace w32
