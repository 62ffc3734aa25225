// NVMe controller discovery through SetupAPI: the device paths of inbox controllers
// ("stornvme.inf") and of controllers bound to the product's driver ("Zolva NVMe Controller"),
// a controller's identity (NQN, serial, model, firmware, namespace size), the lookup by NQN,
// and the PCI locations (own and parent slot), NUMA node and physical device object name.
//
// Every result is 0 or errno-style (ErrnoResult): -2 nothing found (no controller with the NQN,
// an information set or interface that cannot be had), -22 a property that cannot be read;
// a failed open or NUMA query gives errno_result_of_windows of its Windows error, which is
// logged.
//
// No locks and no state: a controller that changes driver during a walk is found or missed.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "w32/types.h"
#include "zolvaserver/platform/error_domain.h"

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
ErrnoResult zolva_os_nvme_list(std::set<std::string>& paths, bool bound);

// Identity through a device path (or an NVMe disk path): 0, the open's failure (-2 no such path,
// -13 access denied, ...) or the failed identify's result (nvme_admin.h).
ErrnoResult zolva_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                                   std::string& serial, std::string& firmware, uint64_t& size,
                                   std::string& transport, NVMeCtrlCaps* caps = nullptr);

// The NQN rule alone, over the 4096 bytes of Identify Controller data.
std::string nvme_nqn_from_identify(const uint8_t* identify);

// 0 with the device path of the controller with that NQN (trailing spaces ignored), or -2.
ErrnoResult zolva_os_nvme_get_devpath(const std::string& nqn, std::string& path, bool bound);

// The controller's own PCI location / its slot's: 0, the devpath lookup's -2, or -2 / -22 of the
// interface and property reads.
ErrnoResult get_bdf_by_nqn(const std::string& nqn, PciAddress& address, bool bound);
ErrnoResult get_slot_bdf_by_nqn(const std::string& nqn, PciAddress& address, bool bound);
// The PCI location of the device above the one `path` opens: of an NVMe disk, its controller;
// of a controller, its slot. 0, -2 (interface or parent not opened) or -22 (a property).
ErrnoResult get_parent_bdf(const std::string& path, PciAddress& address);
// The controller's NUMA node, found among inbox controllers first: 0, -2 when no controller has
// the NQN, or the NUMA query's failure (errno_result_of_windows; -13: the path was denied).
ErrnoResult get_numa_node_by_nqn(const std::string& nqn, int32_t& node);

// "PCI bus 3, device 0, function 0" -> bus 3; texts that do not match give 0.
void parse_pci_location(const w32::wstring& text, PciAddress& address);

// Fills request->pdo_name from request->path (declared with the request in kernel_ioctl.h): 0,
// -2 or -22 as get_parent_bdf.
ErrnoResult get_pdo_name(BlkCreateRequest* request);

}  // namespace zolva
