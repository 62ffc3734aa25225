#pragma once

namespace zolva {

// What a save of the configuration does when conf\zolva.conf cannot be written (a full folder,
// a failing disk). kNone writes nothing more: the caller takes the change back, so no copy may
// carry it. kDriveCopies still writes the drives' copies (they are on other devices), so that a
// change that stands, such as a drive's failure, outlives a crash while the file cannot be
// written: the next start takes the newest copy over an older file.
enum class SaveFallback { kNone, kDriveCopies };

}  // namespace zolva
