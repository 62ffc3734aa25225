#pragma once
// The service's start-up check of one drive's configuration copy, over the shared reader.

#include <cstdint>
#include <optional>

#include "zolvaserver/ondisk/config_copy.h"

namespace zolva {

// The start-up check of one drive's copy against the running configuration, with the drive's
// log texts ("PD{}: ...").
// A read that fails says nothing of the copy (a passing I/O error): the drive is left out for
// this run and nothing lasting is marked. Only a copy that was read and is foreign (magic,
// UUID) or refused (a length beyond its region) takes the drive offline for good.
struct CopyCheck {
  int result = 0;             // 0: valid and current; -22 for every other finding
  bool mark_offline = false;  // foreign magic, foreign UUID, refused length: PDF_DISABLED
  bool leave_out = false;     // the copy could not be read: out of service for this run only
  CopyStatus status = CopyStatus::kValid;
  // The copy's configuration when it is valid, of the current format, of the running UUID and
  // of a later epoch than the running configuration: a save that could not write the file
  // still wrote the copies, and the start takes the newest such copy.
  std::optional<zvapi::ZolvaConfig> newer;
};
CopyCheck check_config_copy(int32_t pd_id, const MetaRegionReader& read, uint64_t epoch,
                            uint64_t uuid_high, uint64_t uuid_low);

}  // namespace zolva
