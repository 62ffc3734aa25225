/*
 * Turns the bytes of the configuration file into a configuration the service can run with, or null
 * after a refusal. An absent file yields a new configuration; otherwise the bytes are decoded,
 * brought to the current format, checked, and then upgraded for the running version. Changes go
 * out through deps.save as soon as their step has succeeded, so a format upgrade is already saved
 * when the version upgrade is tried. `damage` is set only for an empty or undecodable file.
 */
#include "zolvaserver/raid/config_load.h"

#include <spdlog/spdlog.h>

#include "zolvaserver/ondisk/config_file_seal.h"
#include "zolvaserver/ondisk/config_uuid.h"
#include "zolvaserver/raid/config_invariants.h"
#include "zolvaserver/raid/zolva_version.h"

namespace zolva {
namespace {

// Returns null so that callers can log and leave in one statement; an empty reason drops the
// second log line.
std::unique_ptr<zvapi::ZolvaConfig> refuse(const std::string& path, const std::string& reason) {
  spdlog::error("Invalid Zolva config file: {}", path);
  if (!reason.empty()) spdlog::error("Zolva config not used: {}", reason);
  return nullptr;
}

}  // namespace

zvapi::ZolvaConfig make_new_config(int64_t running_version, const UuidHalfSource& uuid_half) {
  zvapi::ZolvaConfig config;
  config.set_config_ver(kConfigVersion);
  config.set_zolva_ver(static_cast<uint64_t>(running_version));
  config.set_config_epoch(0);
  assign_new_config_uuid(config, uuid_half);
  return config;
}

std::unique_ptr<zvapi::ZolvaConfig> load_config_from_bytes(const std::optional<std::string>& file,
                                                           const std::string& path,
                                                           int64_t running_version,
                                                           const ConfigLoadDeps& deps,
                                                           std::string* damage) {
  // Must come before the casts to unsigned below: -1 would become the largest 64-bit value and
  // look newer than what the file holds.
  if (running_version < 0) return nullptr;
  auto config = std::make_unique<zvapi::ZolvaConfig>();
  if (!file) {
    *config = make_new_config(running_version, deps.uuid_half);
    deps.save(*config);
    spdlog::info("Config UUID: {}", config_uuid_text(*config));
    return config;
  }
  // Caught before decoding, because protobuf accepts zero bytes as a message with default values,
  // and the file would then pass as an old format to upgrade.
  if (file->empty()) {
    if (damage) *damage = "it is empty";
    return refuse(path, "the file is empty");
  }
  if (!config->ParseFromString(*file)) {
    if (damage) *damage = "it does not decode";
    return refuse(path, {});
  }
  // A trailer kept by a reader that knew no seal is no part of the configuration.
  if (!config->GetReflection()->GetUnknownFields(*config).empty()) {
    // Decoded into a second message, so that a failure leaves the first result in use.
    zvapi::ZolvaConfig clean;
    if (clean.ParseFromString(strip_config_seal_field(config->SerializeAsString()))) {
      *config = std::move(clean);
    }
  }

  // `damage` stays untouched here: a newer format is not a damaged file.
  if (config->config_ver() > kConfigVersion) {
    spdlog::error("Detected config of newer version; abort...");
    return nullptr;
  }
  if (config->config_ver() < kConfigVersion) {
    spdlog::info("Detected config of previous version; upgrade config...");
    std::string fault = upgrade_config_format(*config, {deps.make_uuid, deps.uuid_half});
    // The invariants describe the current format, so they can be checked only after the upgrade;
    // nothing is saved until they hold.
    if (fault.empty()) fault = check_config_invariants(*config);
    if (!fault.empty()) return refuse(path, fault);
    // Forms 2 and 3 may come without a UUID: the upgraded file gets one at once, so that the
    // copies written from now on carry it.
    if (config->uuid_low() == 0 && config->uuid_high() == 0) {
      assign_new_config_uuid(*config, deps.uuid_half);
    }
    deps.save(*config);
    spdlog::info("ZOLVA config upgrade done");
  } else {
    std::string fault = check_config_invariants(*config);
    if (!fault.empty()) return refuse(path, fault);
    if (config->uuid_low() == 0 && config->uuid_high() == 0) {
      // Left zero here: the service start takes the UUID its groups' copies carry, or draws a
      // new one (adopt_config_uuid), before any copy is checked or written.
      spdlog::warn("Config has no UUID; it is settled at service start from the drives' copies");
    }
  }

  const auto running = static_cast<uint64_t>(running_version);
  // A file written by a newer running version is left as it is, and its version is not lowered.
  if (config->zolva_ver() < running) {
    spdlog::info("Detected old Zolva version {}; upgrade Zolva version to v{}...",
                 version_to_string(config->zolva_ver()), version_to_string(running));
    std::string fault = upgrade_config_for_version(*config, deps.nvme_present);
    if (!fault.empty()) return refuse(path, fault);
    // Set only after the upgrade has succeeded, so a failed one leaves the old version in the file
    // and is tried again at the next load.
    config->set_zolva_ver(running);
    deps.save(*config);
    spdlog::info("ZOLVA running version upgrade done");
  }
  spdlog::info("Config UUID: {}", config_uuid_text(*config));
  return config;
}

}  // namespace zolva
