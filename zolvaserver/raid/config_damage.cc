/*
 * Replaces a damaged configuration file by one of the copies on the drives, and moves the file out
 * of the way. The copies found are reduced to candidates, choose_config_copy picks among them, and
 * the pick is returned without drive keys. Both functions share the caller's `notice`: the first
 * assigns it and the second appends to it, so they have to run in that order.
 */
#include "zolvaserver/raid/config_damage.h"

#include <spdlog/spdlog.h>

#include <vector>

#include "zolvaserver/ondisk/copy_choice.h"
#include "zolvaserver/platform/files.h"
#include "zolvaserver/platform/nvme_bind.h"
#include "zolvaserver/raid/disk_copies.h"

namespace zolva {
namespace {

constexpr char kRestoreHint[] =
    "The start cannot go on: stop the service and choose the configuration with `zolvactl "
    "restore config`";

// "\\.\PhysicalDrive1, \\.\PhysicalDrive3": the disks of one UUID's copies.
std::string disks_of(const CopyGroup& group, const std::vector<DiskConfigCopy>& copies) {
  std::string text;
  // The group holds indices into `copies`, not the copies themselves.
  for (size_t i : group.copies) {
    if (!text.empty()) text += ", ";
    text += copies[i].disk;
  }
  return text;
}

}  // namespace

std::optional<zvapi::ZolvaConfig> config_from_disk_copies(const std::string& path,
                                                          const std::string& reason,
                                                          std::string& notice) {
  spdlog::error("Config file {} is damaged: {}; it is not used, the drives' copies are read", path,
                reason);
  zolva_os_nvme_bind_list({});
  const std::vector<DiskConfigCopy> copies = find_disk_config_copies();
  // Filled in the order of `copies`, because the indices in the choice are used on `copies` below;
  // skipping or sorting entries here would name the wrong disks.
  std::vector<CopyCandidate> candidates;
  for (const DiskConfigCopy& copy : copies) {
    candidates.push_back(
        CopyCandidate{copy.uuid_text, copy.config.config_epoch(), copy.write_time});
  }
  const CopyChoiceResult choice = choose_config_copy(candidates);
  // Tested before the choice, so that a machine without copies is not reported as a split between
  // configurations.
  if (copies.empty()) {
    spdlog::error("Config file {} is damaged ({}) and no drive carries a configuration copy. {}",
                  path, reason, kRestoreHint);
    return std::nullopt;
  }
  if (!choice.chosen) {
    std::string split;
    for (size_t g : choice.tied) {
      const CopyGroup& group = choice.groups[g];
      if (!split.empty()) split += "; ";
      split += "config " + group.uuid + " on " + disks_of(group, copies);
    }
    spdlog::error(
        "Config file {} is damaged ({}) and the drives' copies are split between configurations "
        "carried by equally many drives ({}). {}",
        path, reason, split, kRestoreHint);
    return std::nullopt;
  }
  const DiskConfigCopy& chosen = copies[*choice.chosen];
  // Counts the drives whose copies bear the chosen UUID, for a text such as "carried by 3 of 4
  // drives with copies".
  size_t carried = 0;
  for (const CopyGroup& group : choice.groups) {
    if (group.uuid == chosen.uuid_text) carried = group.copies.size();
  }
  notice = "zolva.conf was damaged (" + reason +
           ") and is not used: the service starts with "
           "config " +
           chosen.uuid_text + " (epoch " + std::to_string(chosen.config.config_epoch()) +
           ") from the copy on " + chosen.disk + ", carried by " + std::to_string(carried) +
           " of " + std::to_string(copies.size()) +
           " drives with copies. The drives' copies hold no drive keys: enter the keys of "
           "self-encrypting drives again with `zolvactl edit config sed`";
  zvapi::ZolvaConfig config = chosen.config;
  // Keys are cleared in both places that hold them, so the result agrees with the notice whatever
  // the copy contained.
  config.clear_sed_conf();
  for (auto& entry : *config.mutable_pd_map_v3()) entry.second.clear_sed_key();
  return config;
}

bool set_damaged_config_aside(const std::string& path, std::string& notice) {
  std::string kept_as;
  // On failure `notice` stays as it was, so it does not name a kept file that does not exist.
  if (WinResult rc = set_file_aside(path, kept_as); rc != 0) {
    spdlog::error("Failed to set the damaged config file {} aside: {}. {}", path, -rc.value(),
                  kRestoreHint);
    return false;
  }
  notice += ". The damaged file is kept as " + kept_as;
  return true;
}

}  // namespace zolva
