#pragma once
// The service's start-up check of one drive's configuration copy, over the shared reader.

#include <cstdint>

#include "zolvaserver/ondisk/config_copy.h"

namespace zolva {

// The start-up check of one drive's copy against the running configuration, with the drive's
// log texts ("PD{}: ...").
struct CopyCheck {
  int result = 0;             // 0: valid and current; -22 for every other finding
  bool mark_offline = false;  // read failure, foreign magic or foreign UUID: take the drive offline
  CopyStatus status = CopyStatus::kValid;
};
CopyCheck check_config_copy(int32_t pd_id, const MetaRegionReader& read, uint64_t epoch,
                            uint64_t uuid_high, uint64_t uuid_low);

}  // namespace zolva
