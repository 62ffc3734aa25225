// The disks, NVMe storage ports and volumes that CreateFile opens by device path (see
// storage.h for the controls they answer). Internal to simhost/w32.
#pragma once

namespace w32::detail {

// Adds the storage device opener once (core's device_openers calls it, so the objects are
// always linked in).
void register_storage_openers();

}  // namespace w32::detail
