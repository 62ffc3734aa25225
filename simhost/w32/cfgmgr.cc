// Device-interface lists over the simulated device tree.
#include "w32/cfgmgr.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "simhost/machine/devices.h"
#include "simhost/machine/faults.h"
#include "simhost/w32/internal.h"

namespace w32 {
namespace {

// The interface paths of a class in the tree's order: disks by disk number, controllers in
// host.json order. Only present devices are in the tree, so both flags give the same list.
CONFIGRET interface_paths(const GUID& cls, const WCHAR* device_id, std::vector<std::string>* out) {
  auto m = detail::machine();
  if (!m) return CR_FAILURE;
  // The size call and the list call both come through here, so a fault set on the list call fails
  // either one. The caller gets CR_FAILURE whatever error the fault names.
  if (auto hit = simhost::hit_fault(*m, "CM_Get_Device_Interface_ListW", "")) return CR_FAILURE;
  // A null or empty device id means no filter.
  const std::string want = device_id && *device_id ? detail::narrow(device_id) : std::string();
  auto take = [&](const std::string& instance) {
    return want.empty() || strcasecmp(want.c_str(), instance.c_str()) == 0;
  };
  // Without a filter an empty list is a success. With one, some present device must match, or the
  // result is CR_NO_SUCH_DEVNODE.
  bool device_found = want.empty();
  try {
    if (cls == GUID_DEVINTERFACE_DISK) {
      for (const auto& d : simhost::list_disks(*m)) {
        if (!take(d.instance_id)) continue;
        device_found = true;
        out->push_back(d.interface_path);
      }
    } else if (cls == GUID_DEVINTERFACE_STORAGEPORT) {
      for (const auto& c : simhost::list_nvme_controllers(*m)) {
        if (!c.present || !take(c.instance_id)) continue;
        device_found = true;
        // A present controller with an inactive interface still counts as found: asking for it by
        // id gives success and an empty list.
        if (c.config.interface_active) out->push_back(c.storport_path);
      }
    }
  } catch (const std::exception&) {
    return CR_FAILURE;
  }
  return device_found ? CR_SUCCESS : CR_NO_SUCH_DEVNODE;
}

// Each path is closed by a zero and the list by one more, so the paths "a" and "bc" take 6
// characters.
std::u16string joined(const std::vector<std::string>& paths) {
  std::u16string all;
  for (const auto& p : paths) {
    all += detail::widen(p);
    all.push_back(0);
  }
  all.push_back(0);  // an empty list is one zero
  return all;
}

}  // namespace

// Builds the whole list to measure it. The length is in characters, not bytes, and includes the
// closing zeros, so an empty list gives 1. The device tree can change before the list is fetched,
// so a caller must still expect CR_BUFFER_SMALL there.
CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, GUID* interface_class,
                                             DEVINSTID_W device_id, ULONG flags) {
  if (!length || !interface_class) return CR_INVALID_POINTER;
  if (flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
  *length = 0;
  std::vector<std::string> paths;
  if (CONFIGRET cr = interface_paths(*interface_class, device_id, &paths); cr != CR_SUCCESS)
    return cr;
  *length = static_cast<ULONG>(joined(paths).size());
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(GUID* interface_class, DEVINSTID_W device_id,
                                        PZZWSTR buffer, ULONG length, ULONG flags) {
  if (!interface_class || !buffer) return CR_INVALID_POINTER;
  if (flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
  if (length == 0) return CR_INVALID_DATA;
  // Emptied before the lookup, so a caller that ignores an error reads an empty list. The length
  // check above ensures there is room for this zero.
  buffer[0] = 0;
  std::vector<std::string> paths;
  if (CONFIGRET cr = interface_paths(*interface_class, device_id, &paths); cr != CR_SUCCESS)
    return cr;
  const std::u16string all = joined(paths);
  // A list that does not fit is not copied in part.
  if (all.size() > length) return CR_BUFFER_SMALL;
  std::memcpy(buffer, all.data(), all.size() * sizeof(WCHAR));
  return CR_SUCCESS;
}

// Codes without a case of their own, CR_FAILURE among them, give the caller's default_error.
DWORD CM_MapCrToWin32Err(CONFIGRET result, DWORD default_error) {
  switch (result) {
    case CR_SUCCESS:
      return ERROR_SUCCESS;
    case CR_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case CR_INVALID_POINTER:
      return ERROR_INVALID_USER_BUFFER;
    case CR_INVALID_FLAG:
      return ERROR_INVALID_FLAGS;
    case CR_INVALID_DEVNODE:
    case CR_NO_SUCH_DEVNODE:
      return ERROR_FILE_NOT_FOUND;
    case CR_BUFFER_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case CR_INVALID_DATA:
      return ERROR_INVALID_DATA;
    case CR_NO_SUCH_DEVICE_INTERFACE:
      return ERROR_FILE_NOT_FOUND;
    default:
      return default_error;
  }
}

}  // namespace w32
