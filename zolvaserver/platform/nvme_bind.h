// Moving an NVMe controller between the Windows inbox driver and the product's kernel driver.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "w32/types.h"
#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// Held for the whole of every single-controller bind or unbind (a leaf lock).
extern std::mutex nvme_bind_lock;

inline constexpr const char* kZolvaDriverDesc = "Zolva NVMe Controller";
inline constexpr const char* kInboxInfName = "stornvme.inf";

// True when an INF path names the inbox NVMe driver: its bare file name, ignoring case, so
// that Windows may live in any folder.
bool inf_is_inbox(const std::string& inf_path);

// Switches the controller whose storage-port interface path is `device_path`: bind = to the
// kernel driver. 0 (also when it already is there, or no compatible driver fits an unbind),
// or negative.
int set_nvme_driver(const w32::wstring& device_path, bool bind);

// 0 when the controller of `nqn` is bound afterwards (or already was); -2 when no controller has
// the NQN (nvme_discovery.h), or the failed switch's errno-style result (set_nvme_driver).
ErrnoResult zolva_os_nvme_bind(const std::string& nqn);
// The same for the way back: -2 when no bound controller has the NQN.
ErrnoResult zolva_os_nvme_unbind(const std::string& nqn);
ErrnoResult zolva_os_nvme_unbind_path(const std::string& name, const std::string& device_path);
// Releases every bound controller that `nqns` does not name. 0, or the listing's failure.
ErrnoResult zolva_os_nvme_bind_list(const std::vector<std::string>& nqns);

}  // namespace zolva
