// The stripe cache of a virtual drive V: another virtual drive C placed in front of V as the
// device-mapper target "dg<G>vd<V>" (stripe_cache_text.h), attached, flushed, watched and
// removed through `dmsetup` (run with os_exec) and remove_stripe_cache_os.
//
// The operations the rest of the service calls are ZolvaDriveGroup::setup_stripe_cache
// (drive_group.h) and flush_stripe_cache, stripe_cache_flush_progress, remove_stripe_cache
// (virtual_drive.h); they run the steps below over the platform. The steps take a
// StripeCachePort so that tests can script the platform and skip the real sleeps.
//
// Callers hold the service-wide mutex.
#pragma once

#include <cstdint>
#include <string>

#include "zolvaserver/platform/error_domain.h"

namespace zolva {

struct ZolvaVirtualDrive;

// The platform calls of the stripe cache.
class StripeCachePort {
 public:
  virtual ~StripeCachePort() = default;
  virtual std::string dev_path(const ZolvaVirtualDrive& vd) = 0;  // vd_dev_path; "N/A": none
  // os_exec_status: 0 with the command's exit code, or the negative result of the run.
  virtual ErrnoResult exec(const std::string& command, std::string& output,
                           uint32_t& exit_code) = 0;
  virtual WinResult write_zeros(const std::string& path, uint64_t offset, uint64_t length) = 0;
  virtual void sleep_sec(uint32_t seconds) = 0;
  virtual ErrnoResult remove_target(const std::string& target) = 0;  // remove_stripe_cache_os
};

// The port over the platform (vd_dev_path, os_exec, write_zeros_at, sleep_sec,
// remove_stripe_cache_os).
StripeCachePort& platform_stripe_cache_port();

inline constexpr int kStripeCacheDevPathLookups = 6;  // 1 s apart
// The result of a command that ran but exited with a code other than 0: it did not do its work
// (a target not created is no attached cache).
inline constexpr int kStripeCacheCommandFailed = -kEio;

// The steps; `data_pd_count` is the data members of V's group.
// 0 attached (or already); -22 no cache VD, V or C not started; -19 a disk path never showed
// up; the failing write's or command's negative result (kStripeCacheCommandFailed for a
// command that exited with a code other than 0, logged with the command and its code).
ErrnoResult setup_stripe_cache_steps(ZolvaVirtualDrive& vd, int32_t data_pd_count, bool clean,
                                     StripeCachePort& port);
ErrnoResult flush_stripe_cache_steps(ZolvaVirtualDrive& vd, StripeCachePort& port);
// `fraction` is 1.0 without a cache VD, 0 when the status cannot be read or parsed, else
// written back / dirty. The command's result.
ErrnoResult stripe_cache_flush_progress_steps(ZolvaVirtualDrive& vd, double& fraction,
                                              StripeCachePort& port);
// 0 removed (or not active); with `check`: the progress's negative result, or -11 when not
// completely flushed (nothing removed); the removal's negative result.
ErrnoResult remove_stripe_cache_steps(ZolvaVirtualDrive& vd, bool check, double& fraction,
                                      StripeCachePort& port);

}  // namespace zolva
