// NVMePCIDrive: an NVMe drive on PCI that the kernel driver takes over and whose queues the GPU
// kernels drive directly. Its constructor binds and initialises it (failures leave it in
// PDS_MISSING), unlocks a self-encrypting drive and starts its SMART thread (1-second tick,
// SMART log every 32 ticks while not paused).
//
// `smart_mutex` (leaf lock) guards smart_thread, smart_fetch_started, smart_paused,
// smart_running and smart_fresh, and every write of `devpath` after construction (the SMART
// thread reads it). Everything else runs under the service-wide mutex or a per-drive job.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "zolvaserver/base/mutex.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/physical_drive.h"

namespace zolva {

class NVMePCIDrive : public ZolvaPhysicalDrive {
 public:
  NVMePCIDrive(const RaidContext& context, const zvapi::PhysicalDriveConfig& config);
  ~NVMePCIDrive() override;

  DoorbellMapping get_doorbell_addrs() override;
  uint32_t get_db_stride() override;
  bool is_hdd() override { return false; }
  void setup_dblfwd() override;
  void clear_dblfwd() override;
  // The doorbell page mapped for the GPU ahead of the drive's first launch in a group, so that
  // a mapping the GPU cannot be given is known while the change can still be refused (the
  // GPU thread's set-up, setup_dblfwd, then finds it mapped). Nothing to map for a drive whose
  // doorbells the driver forwards, or without register space or GPU. 0 (`made` says whether
  // this call mapped it), or -12 when the mapping failed (nothing kept, the state unchanged).
  ErrnoResult map_doorbell(bool& made);
  // Releases a mapping the GPU has not been given yet (map_doorbell's, for a change that is
  // taken back).
  void release_unused_doorbell();
  void update_led() override { update_slot_led(); }
  ErrnoResult reset() override;
  ErrnoResult dealloc() override;
  ErrnoResult disable() override;
  bool check_smart() override;
  ErrnoResult get_vwc(bool& enabled) override;
  ErrnoResult set_vwc(bool enabled) override;
  uint32_t get_nsid() override { return nsid; }
  ErrnoResult internal_io(const InternalIoRequest& request) override;
  ErrnoResult hot_removed() override;

  // Queries the driver (`attempts` times, once a second), checks the reply, reads slot,
  // addresses, size, queues, capabilities and SMART; revive lets a missing drive come back.
  // 0 also when a check refused the drive (it is then unbound and missing).
  ErrnoResult init(bool revive, uint32_t attempts);
  // A missing drive's return (its controller bound again): init with one query, for the caller
  // holds the service-wide mutex. Whoever posts the return waits for the controller to answer
  // before taking that mutex (await_query_answer), so no wait of seconds runs under it. A
  // locked self-encrypting drive is unlocked with its key, as at construction (-13 and
  // missing when that fails).
  ErrnoResult hot_plugged() override;
  void smart_worker_thread();

  // Number of driver queries init makes for a time-out (the larger of 20 and the seconds).
  static uint32_t query_attempts(uint32_t timeout_ms);
  // Queries the driver for `nqn` once a second until it answers (true) or `attempts` are used
  // or `stop` is set (false). Takes no lock: run it before taking the service-wide mutex.
  static bool await_query_answer(const std::shared_ptr<ZolvaHandle>& kernel, const std::string& nqn,
                                 uint32_t attempts, const std::atomic<bool>& stop);

  uint32_t nsid = 0xFFFFFFFFu;
  NvmeQueryInfo query_info{};
  DoorbellMapping doorbell{};
  uint64_t caps = 0;  // NvmeCaps bits
  Mutex smart_mutex;
  std::thread smart_thread ABSL_GUARDED_BY(smart_mutex);
  CondVar smart_cv;
  // steady-clock seconds; 0: no read in progress
  int64_t smart_fetch_started ABSL_GUARDED_BY(smart_mutex) = 0;
  bool smart_paused ABSL_GUARDED_BY(smart_mutex) = true;
  bool smart_running ABSL_GUARDED_BY(smart_mutex) = false;
  SmartRecord smart_fresh ABSL_GUARDED_BY(smart_mutex);
  // What the last SMART read of the thread met: 0 read, else the Windows error of a failed
  // open or the read's negative result. Its failures are logged when this changes, not at
  // every read of a drive that stays away.
  int64_t smart_read_failure ABSL_GUARDED_BY(smart_mutex) = 0;

 private:
  // Starts the SMART thread unless it runs (a drive whose unlock failed at construction has
  // none until it is taken up).
  void start_smart_thread();
  // Logs a change of what the SMART reads of `path` meet (smart_read_failure).
  void note_smart_read(const std::string& path, ErrnoResult rc, uint32_t open_error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(smart_mutex);
  // `devpath` as the SMART thread sees it (read under smart_mutex).
  void set_devpath(const std::string& path);
  bool doorbell_mapped() const { return doorbell.physical != 0 || doorbell.host != 0; }
};

}  // namespace zolva
