// NVMe admin commands through the Windows protocol-specific storage controls: Identify
// Controller / Namespace, the SMART / health log, Get / Set Features, and the whole-drive trim.
//
// Handle operations work on a handle opened on an NVMe device path or an NVMe disk path; the
// path operations open and close their own handle. All give 0 or a negative errno-style number
// (a path operation whose open fails gives errno_result_of_windows of the Windows error, which
// is logged: -2 no such path, -13 access denied, ...; so a denied open, -13, is told apart from a
// failed control, -5); outputs keep what they held when a command fails. No locks, no state.
#pragma once

#include <cstdint>
#include <string>

#include "w32/types.h"
#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// Capability bits of zolva_os_nvme_identify.
enum NvmeCaps : uint64_t {
  ns_management = 1,          // OACS bit 3
  dataset_management = 2,     // ONCS bit 2
  deallocate_reads_zero = 4,  // DLFEAT bits 2-0 == 1 (namespace 1)
  write_zeroes = 8,           // ONCS bit 3
  compare = 16,               // ONCS bit 0
  volatile_write_cache = 32,  // VWC bit 0
};

inline constexpr uint32_t kNvmeFeatureVolatileWriteCache = 6;

ErrnoResult nvme_identify_controller(w32::HANDLE h, void* out4096);
ErrnoResult nvme_identify_namespace(w32::HANDLE h, uint32_t nsid, void* out4096);
ErrnoResult nvme_get_smart_log(w32::HANDLE h, void* out512);
// data: goes out as command dword 11, comes back as the feature's data word; dw0: completion
// dword 0.
ErrnoResult nvme_get_feature(w32::HANDLE h, uint32_t feature, uint32_t& data, uint32_t& dw0);
ErrnoResult nvme_set_feature(w32::HANDLE h, uint32_t feature, uint32_t cdw11);
ErrnoResult nvme_dealloc(w32::HANDLE h);

ErrnoResult zolva_os_nvme_identify(const std::string& path, uint64_t& caps);
ErrnoResult zolva_os_nvme_get_smart_log(const std::string& path, void* out512);
// The same for a poller that reports its failures itself, once per change: an open that
// fails is not logged here; `open_error` gets its Windows error (0 when the path opened).
ErrnoResult zolva_os_nvme_get_smart_log(const std::string& path, void* out512,
                                        w32::DWORD& open_error);
// The volatile write cache's setting.
ErrnoResult zolva_os_nvme_get_feature(const std::string& path, bool& enabled);
ErrnoResult zolva_os_nvme_set_feature(const std::string& path, bool enable);
ErrnoResult zolva_os_nvme_dealloc(const std::string& path);

// Opens a device path for the admin commands (read/write, shared, existing); logs
// "Failed to CreateFile {}: {}" and gives INVALID_HANDLE_VALUE with *error the negated
// Windows error on failure.
w32::HANDLE open_nvme_path(const std::string& path, WinResult* error);

}  // namespace zolva
