// A damaged configuration file at the load: one that cannot be read, is no file (a link that
// leads nowhere), is empty, does not decode, or whose seal does not match it. The file is
// never used nor written back: the configuration is taken from the drives' copies as the
// tool's restore would choose it (copy_choice.h), and the file is set aside for the
// administrator. Where no copy can be chosen the start cannot go on, and says so.
#pragma once

#include <optional>
#include <string>

#include "zolvaapi.pb.h"

namespace zolva {

// The configuration that the copies on the machine's disks give in place of the damaged file
// at `path` (`reason` says what is wrong with it), or nothing after logging why the start
// cannot go on (the message names `zolvactl restore config`). The product's NVMe driver lets go
// of its controllers first, so that their disks can be read; the start binds the configured
// ones again. `notice` is set to the text for the administrator. Reads only: nothing is
// written and the file is left where it is (set_damaged_config_aside does that).
std::optional<zvapi::ZolvaConfig> config_from_disk_copies(const std::string& path,
                                                          const std::string& reason,
                                                          std::string& notice);

// Sets the damaged file aside ("zolva.conf.damaged-<UTC time>") and appends its new name to
// `notice`. False after logging when it cannot be moved: it would be taken again.
bool set_damaged_config_aside(const std::string& path, std::string& notice);

}  // namespace zolva
