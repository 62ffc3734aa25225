// NVMe controller discovery through SetupAPI: the device paths of inbox controllers
// ("stornvme.inf") and of controllers bound to the product's driver ("Zolva NVMe Controller"),
// a controller's identity (NQN, serial, model, firmware, namespace size), the lookup by NQN,
// and the PCI locations (own and parent slot), NUMA node and physical device object name.
//
// No locks and no state: a controller that changes driver during a walk is found or missed.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "simhost/w32/types.h"

namespace zolva {

struct BlkCreateRequest;

// Packed PCI location: function bits 0-7, device 8-15, bus 16-23, segment 24-40 (17 bits).
// All zero: no location parsed.
using PciAddress = uint64_t;

// "sssss:bb:dd.f" in lower-case hexadecimal (5, 2, 2, 1 digits).
std::string pci_address_text(PciAddress a);

// Controller limit record; this platform fills none of the limits (word 4 is 0xDEADBEEF).
struct NVMeCtrlCaps {
  uint32_t words[6];
};
inline constexpr uint32_t kNvmeCapsAbsent = 0xDEADBEEF;

// Adds device paths of inbox (bound false) or bound (bound true) controllers. Always 0.
int zolva_os_nvme_list(std::set<std::string>& paths, bool bound);

// Identity through a device path (or an NVMe disk path). 0 or negative.
int zolva_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, uint64_t& size,
                           std::string& transport, NVMeCtrlCaps* caps = nullptr);

// The NQN rule alone, over the 4096 bytes of Identify Controller data.
std::string nvme_nqn_from_identify(const uint8_t* identify);

// 0 with the device path of the controller with that NQN (trailing spaces ignored), or -2.
int zolva_os_nvme_get_devpath(const std::string& nqn, std::string& path, bool bound);

int get_bdf_by_nqn(const std::string& nqn, PciAddress& address, bool bound);
int get_slot_bdf_by_nqn(const std::string& nqn, PciAddress& address, bool bound);
// The PCI location of the device above the one `path` opens: of an NVMe disk, its controller;
// of a controller, its slot. 0, or negative.
int get_parent_bdf(const std::string& path, PciAddress& address);
int get_numa_node_by_nqn(const std::string& nqn, int32_t& node);

// "PCI bus 3, device 0, function 0" -> bus 3; texts that do not match give 0.
void parse_pci_location(const w32::wstring& text, PciAddress& address);

// Fills request->pdo_name from request->path (declared with the request in kernel_ioctl.h).
int get_pdo_name(BlkCreateRequest* request);

}  // namespace zolva
