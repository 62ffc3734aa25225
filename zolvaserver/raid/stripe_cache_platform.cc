// The stripe-cache operations the service calls, over the platform.
#include "zolvaserver/platform/files.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/os_exec.h"
#include "zolvaserver/platform/sleep.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/stripe_cache.h"
#include "zolvaserver/raid/virtual_drive.h"

namespace zolva {

namespace {

// Forwards each port call to one platform helper and keeps no data, so the *_steps functions run
// unchanged over this port or over a test's scripted one.
class PlatformPort final : public StripeCachePort {
 public:
  std::string dev_path(const ZolvaVirtualDrive& vd) override { return vd_dev_path(vd); }
  ErrnoResult exec(const std::string& command, std::string& output, uint32_t& exit_code) override {
    return os_exec_status(command, output, exit_code);
  }
  WinResult write_zeros(const std::string& path, uint64_t offset, uint64_t length) override {
    return write_zeros_at(path, offset, length);
  }
  // The qualification is needed: a bare sleep_sec would find this member first and call itself
  // without end.
  void sleep_sec(uint32_t seconds) override { zolva::sleep_sec(seconds); }
  ErrnoResult remove_target(const std::string& target) override {
    return remove_stripe_cache_os(target);
  }
};

}  // namespace

StripeCachePort& platform_stripe_cache_port() {
  // Built at the first call and shared by all callers afterwards; the returned reference stays
  // valid until the process tears down its statics.
  static PlatformPort port;
  return port;
}

// ---- the operations the service calls

ErrnoResult ZolvaDriveGroup::setup_stripe_cache(ZolvaVirtualDrive& vd, bool clean) {
  // Setup needs the group's number of data members for the target's table line, which is why it is
  // a member of the group while the operations below take just the VD.
  return setup_stripe_cache_steps(vd, data_pd_count(), clean, platform_stripe_cache_port());
}

ErrnoResult flush_stripe_cache(ZolvaVirtualDrive& vd) {
  return flush_stripe_cache_steps(vd, platform_stripe_cache_port());
}

ErrnoResult stripe_cache_flush_progress(ZolvaVirtualDrive& vd, double& fraction) {
  return stripe_cache_flush_progress_steps(vd, fraction, platform_stripe_cache_port());
}

ErrnoResult remove_stripe_cache(ZolvaVirtualDrive& vd, bool check, double& fraction) {
  return remove_stripe_cache_steps(vd, check, fraction, platform_stripe_cache_port());
}

}  // namespace zolva
