/*
 * Checks one drive's configuration copy in two stages, the header first and then the configuration
 * it describes, and turns each status into a log line and a finding. A stage that fails returns at
 * once, so the epochs are compared for a copy that passed both. The caller acts on the returned
 * flags; nothing is marked on the drive here.
 */
#include "zolvaserver/raid/copy_check.h"

#include <spdlog/spdlog.h>

#include "zolvaserver/platform/error_domain.h"

namespace zolva {

CopyCheck check_config_copy(int32_t pd_id, const MetaRegionReader& read, uint64_t epoch,
                            uint64_t uuid_high, uint64_t uuid_low) {
  CopyCheck check;
  // Starts as a failure, so the early returns need not set it; an equal epoch is the one case that
  // clears it.
  check.result = -kEinval;
  // The low half goes first here, while this function takes the high half first. Both are
  // uint64_t, so a swap would still compile.
  CopyReadRules rules = service_copy_rules(uuid_low, uuid_high);
  CopyHeader header = read_copy_header(read, rules);
  check.status = header.status;
  switch (header.status) {
    case CopyStatus::kHeaderReadFailed:
      spdlog::error("PD{}: failed to read metadata header ({}); left out until the next start",
                    pd_id, header.read_error);
      check.leave_out = true;
      return check;
    case CopyStatus::kBadMagic:
      spdlog::error("PD{}: invalid metadata header; mark offline", pd_id);
      check.mark_offline = true;
      return check;
    // A bad version or checksum sets neither flag: the caller learns of it from result and status
    // alone.
    case CopyStatus::kBadVersion:
      spdlog::warn("PD{}: invalid metadata version", pd_id);
      return check;
    case CopyStatus::kBadHeaderCrc:
      spdlog::warn("PD{}: invalid metadata checksum", pd_id);
      return check;
    case CopyStatus::kUuidMismatch:
      spdlog::error("PD{}: config UUID mismatch; mark offline", pd_id);
      check.mark_offline = true;
      return check;
    default:
      break;
  }
  if (header.legacy) spdlog::debug("PD{}: detected old metadata format", pd_id);
  ConfigCopy copy;
  read_copy_config(read, header, rules, copy);
  check.status = copy.status;
  switch (copy.status) {
    case CopyStatus::kConfigTooLarge:
      spdlog::error("PD{}: failed to read config in metadata; mark offline", pd_id);
      check.mark_offline = true;
      return check;
    case CopyStatus::kConfigReadFailed:
      spdlog::error("PD{}: failed to read config in metadata ({}); left out until the next start",
                    pd_id, copy.read_error);
      check.leave_out = true;
      return check;
    case CopyStatus::kBadConfigCrc:
      spdlog::warn("PD{}: invalid config checksum in metadata", pd_id);
      return check;
    case CopyStatus::kParseFailed:
      spdlog::warn("PD{}: failed to parse config in metadata", pd_id);
      return check;
    default:
      break;
  }
  // With a running epoch of 7, a copy at 7 gives result 0, one at 6 is outdated, and one at 8 may
  // be handed back in newer. The last two keep the error result.
  uint64_t copy_epoch = copy.config.config_epoch();
  if (copy_epoch == epoch) {
    spdlog::debug("PD{}: config in metadata valid and up-to-date", pd_id);
    check.result = 0;
  } else if (copy_epoch < epoch) {
    spdlog::warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id, copy_epoch, epoch);
  } else {
    spdlog::warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id, copy_epoch,
                 epoch);
    // A running UUID with both halves zero identifies nothing, so it does not count as a match
    // even when the header's halves are zero too.
    const bool own_uuid = (uuid_low != 0 || uuid_high != 0) && header.header.uuid_low == uuid_low &&
                          header.header.uuid_high == uuid_high;
    // The configuration is moved out, which is why its epoch was read into a local beforehand.
    if (own_uuid && !header.legacy) check.newer = std::move(copy.config);
  }
  return check;
}

}  // namespace zolva
