#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "zolvaserver/ondisk/config_uuid.h"

namespace zvapi {
class ZolvaConfig;
}

namespace zolva {

inline constexpr uint32_t kConfigVersion = 4;  // the current form of the stored configuration

// Where an upgrade takes new identities from.
struct ConfigUpgradeDeps {
  std::function<uint64_t(uint32_t kind)> make_uuid;  // object identities (make_object_uuid)
  UuidHalfSource uuid_half;                          // configuration UUID halves
};

// Brings a configuration of form 0 to 3 up to form 4, step by step (each step runs when the
// stored config_ver is below its number, on the result of the steps before):
//  1 VD offsets end to end in id order; 2 no stripe caches, then a new configuration UUID;
//  3 pd_map_v3 from pd_id_map and pd_map (PDF_NO_METADATA, 120 s timeout, NVMe PCI), each
//    group's init_type; 4 new identities for every drive, group and VD, in key order.
// Ends with config_ver = 4. Works on a copy: when the legacy maps do not fit together (a gap in
// a group's VD ids, a pd_id_map guid without a pd_map entry) `config` is left as it was and the
// result names the fault; empty on success.
std::string upgrade_config_format(zvapi::ZolvaConfig& config, const ConfigUpgradeDeps& deps);

// Whether the host has an NVMe device whose subsystem NQN is `guid` (bound to the service's
// driver or the system's own). Must not log the miss: the upgrade logs it.
using NvmePresentFn = std::function<bool(const std::string& guid)>;

// The version step for configurations last written before 1.2.3-0 (zolva_ver below
// kVersionStepBefore; newer ones are left alone). For each group that is not RAID0 and holds
// none of DGF_INCONSISTENT, DGF_RESCUE, DGF_ZERO_INIT: with DGF_INIT or DGF_RESYNC the pass
// starts again (sync_pos 0); else, when every member's drive (found by guid in pd_map_v3) has
// none of PDF_ERROR, PDF_DISABLED, PDF_DEGRADED and is present as an NVMe device, DGF_DIRTY is
// set; a missing device logs warning "Not found guid: {}". Does not touch zolva_ver.
// A member guid without a drive entry leaves `config` unchanged and is named in the result;
// empty on success.
std::string upgrade_config_for_version(zvapi::ZolvaConfig& config,
                                       const NvmePresentFn& nvme_present);

}  // namespace zolva
