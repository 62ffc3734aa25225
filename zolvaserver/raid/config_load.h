#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zolvaapi.pb.h"
#include "zolvaserver/raid/config_upgrade.h"

namespace zolva {

// What the load needs from its surroundings.
struct ConfigLoadDeps {
  std::function<uint64_t(uint32_t kind)> make_uuid;  // object identities (make_object_uuid)
  UuidHalfSource uuid_half;                          // configuration UUID halves
  NvmePresentFn nvme_present;                        // for the version step
  // Saves the configuration without drives (save_zolva_config with no drive map): adds 1 to
  // config_epoch and writes the file. Its result is not acted on (the save logs its failures).
  std::function<int(zvapi::ZolvaConfig& config)> save;
};

// A new installation's configuration: form 4, zolva_ver = the running version, epoch 0, a new
// UUID, no entries.
zvapi::ZolvaConfig make_new_config(int64_t running_version, const UuidHalfSource& uuid_half);

// The configuration made from the configuration file's bytes (the steps of load_zolva_config
// after the file was read), or null when it must not be used; `file` is empty when the file
// does not exist, and `path` names it in the log. With the service's texts:
// - no file: a new installation, saved at once;
// - an existing file that is empty or does not decode: "Invalid Zolva config file: {}", null.
//   Only a missing file makes a new configuration: an empty or cut file never becomes one
//   with a new identity, and nothing is written;
// - config_ver above 4: "Detected config of newer version; abort...", null;
// - config_ver below 4: upgraded (upgrade_config_format), then saved;
// - config_ver 4 with a zero UUID: a new UUID, written by the next save;
// - a configuration whose invariants do not hold (check_config_invariants), or whose legacy
//   maps cannot be upgraded: "Invalid Zolva config file: {}" and the reason, null, nothing
//   written;
// - zolva_ver below the running version: the version step, zolva_ver := running, saved.
// Logs "Config UUID: {}" at the end. A negative running version gives null.
// `damage`, when given, is set to why the file is damaged (empty, or it does not decode): the
// caller may then take the configuration from the drives' copies instead.
std::unique_ptr<zvapi::ZolvaConfig> load_config_from_bytes(const std::optional<std::string>& file,
                                                           const std::string& path,
                                                           int64_t running_version,
                                                           const ConfigLoadDeps& deps,
                                                           std::string* damage = nullptr);

}  // namespace zolva
