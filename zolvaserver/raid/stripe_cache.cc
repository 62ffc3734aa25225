#include "zolvaserver/raid/stripe_cache.h"

#include <spdlog/spdlog.h>

#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/stripe_cache_text.h"
#include "zolvaserver/raid/virtual_drive.h"

namespace zolva {

namespace {

// vd_dev_path answers "N/A" for a VD whose disk the system does not show (yet): that is no
// path to hand to the device mapper.
bool has_disk(const std::string& path) {
  return !path.empty() && path != "N/A";
}

int32_t dg_of(const ZolvaVirtualDrive& vd) {
  return static_cast<int32_t>(vd.dg_id);
}
int32_t vd_of(const ZolvaVirtualDrive& vd) {
  return static_cast<int32_t>(vd.vd_id);
}

// Runs a device-mapper command: the run's negative result, or kStripeCacheCommandFailed with
// "Command exited with code {}: {}" (code, command) at `level` when the command reports failure.
ErrnoResult run_command(StripeCachePort& port, const std::string& command, std::string& output,
                        spdlog::level::level_enum level) {
  uint32_t exit_code = 0;
  ErrnoResult rc = port.exec(command, output, exit_code);
  if (rc < 0) return rc;
  if (exit_code != 0) {
    spdlog::log(level, "Command exited with code {}: {}", exit_code, command);
    return kStripeCacheCommandFailed;
  }
  return 0;
}

}  // namespace

ErrnoResult setup_stripe_cache_steps(ZolvaVirtualDrive& vd, int32_t data_pd_count, bool clean,
                                     StripeCachePort& port) {
  ZolvaVirtualDrive* cache = vd.cache_vd;
  if (!cache) {
    spdlog::error("BUG: cache_vd not set while setting up stripe-cache");
    return -kEinval;
  }
  if (!vd.started) {
    spdlog::error("BUG: VD not started while setting up stripe-cache");
    return -kEinval;
  }
  if (!cache->started) {
    spdlog::error("BUG: Cache VD not started while setting up stripe-cache");
    return -kEinval;
  }
  if (vd.stripe_cache_active) return 0;

  std::string cache_path, vd_path;
  for (int lookup = 1;; ++lookup) {
    cache_path = port.dev_path(*cache);
    vd_path = port.dev_path(vd);
    if (has_disk(cache_path) && has_disk(vd_path)) break;
    if (lookup == kStripeCacheDevPathLookups) return -kEnodev;
    port.sleep_sec(1);
  }
  if (clean) {
    // The disk write's Windows error is handed on as it stands.
    if (WinResult zeroed = port.write_zeros(cache_path, 0, 4096); zeroed < 0)
      return errno_result_keeping_windows_number(zeroed);
  }
  std::string output;
  ErrnoResult rc = run_command(port,
                               stripe_cache_create_command(dg_of(vd), vd_of(vd), vd.block_num,
                                                           data_pd_count, vd_path, cache_path),
                               output, spdlog::level::err);
  if (rc < 0) {
    spdlog::error("Failed to add stripe cache: {}", rc);
    return rc;
  }
  vd.stripe_cache_active = true;
  return 0;
}

ErrnoResult flush_stripe_cache_steps(ZolvaVirtualDrive& vd, StripeCachePort& port) {
  std::string output;
  ErrnoResult rc = run_command(port, stripe_cache_flush_command(dg_of(vd), vd_of(vd)), output,
                               spdlog::level::err);
  if (rc < 0) {
    spdlog::error("Failed to start flushing stripe cache: {}", rc);
    return rc;
  }
  return 0;
}

ErrnoResult stripe_cache_flush_progress_steps(ZolvaVirtualDrive& vd, double& fraction,
                                              StripeCachePort& port) {
  if (!vd.cache_vd) {
    fraction = 1.0;
    return 0;
  }
  // Nothing read means nothing known to be written back: a removal with the flush check must
  // never take an unread value for "completely flushed".
  fraction = 0.0;
  std::string output;
  // The status is polled: its failures are debug lines.
  ErrnoResult rc = run_command(port, stripe_cache_status_command(dg_of(vd), vd_of(vd)), output,
                               spdlog::level::debug);
  if (rc < 0) {
    spdlog::debug("Failed to check flush progress: {}", rc);
    return rc;
  }
  switch (parse_stripe_cache_progress(output, fraction)) {
    case FlushProgress::kTooFewWords:
      spdlog::debug("Failed to parse progress string");
      break;
    case FlushProgress::kZeroTotal:
      spdlog::debug("Failed to parse total dirty blocks");
      break;
    case FlushProgress::kParsed:
      break;
  }
  return rc;
}

ErrnoResult remove_stripe_cache_steps(ZolvaVirtualDrive& vd, bool check, double& fraction,
                                      StripeCachePort& port) {
  if (!vd.stripe_cache_active) return 0;
  if (check) {
    if (ErrnoResult rc = stripe_cache_flush_progress_steps(vd, fraction, port); rc < 0) return rc;
    if (fraction != 1.0) return -kEagain;  // not completely flushed yet: try again later
  }
  ErrnoResult rc = port.remove_target(stripe_cache_target_name(dg_of(vd), vd_of(vd)));
  if (rc < 0) {
    spdlog::error("Failed to remove stripe cache: {}", rc);
    return rc;
  }
  vd.stripe_cache_active = false;
  return 0;
}

}  // namespace zolva
