#pragma once

// The GPU thread's state and its lock: the thread that applies each new layout to the GPU and
// runs the persistent kernels until the next one (gpu_thread.cc).
//
// Lock contract: every member marked ABSL_GUARDED_BY(mutex) is read and written with `mutex`
// held, and the lock check build refuses an access without it. The GPU thread holds `mutex`
// except while it waits: idle on `wake`, in the kernel run's 500 ms waits, and parked after a
// GPU assertion. A kick (with the array's mutex held) takes `mutex`, raises the requested layout
// version, wakes the thread and waits on `done` until the launch of that version is issued, the
// thread has parked or it has ended.
//
// What the thread may touch of the array: the groups a kick hands over in `groups` and the
// drives of the pending lists, while that kick waits (the kicking thread keeps the array's
// mutex until the launch is issued, so nothing else changes them meanwhile); the thread gives
// the groups back (empties `groups`) before it issues the launch. It never reads the array's
// own state, stores no configuration and notifies nobody: what a layout change makes of the
// stored configuration, the kicking thread stores.
//
// Lock order: the array's mutex, then `mutex`, then the GPU device's mapping mutex; nothing
// takes the array's mutex while holding `mutex`.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "zolvaserver/base/mutex.h"
#include "zolvaserver/gpu/gpu_kernels.h"

namespace zolva {

class ZolvaDriveGroup;
class ZolvaPhysicalDrive;

struct GpuThread {
  std::thread thread;
  Mutex mutex;
  CondVar wake;  // to the thread: a raised layout version, or the end of `running`
  CondVar done;  // to the kicks: a launch issued, the thread parked or ended

  bool running ABSL_GUARDED_BY(mutex) = false;
  // The layout version whose kernel launch was last issued (a kick waits for it to reach its
  // own version), whether the thread is parked after a GPU assertion, and whether it has left
  // its loop.
  uint64_t launched_version ABSL_GUARDED_BY(mutex) = 0;
  bool parked ABSL_GUARDED_BY(mutex) = false;
  bool exited ABSL_GUARDED_BY(mutex) = false;
  // How the last kernel run went (written by run_gpu_kernels).
  KernelLaunchOutcome launch ABSL_GUARDED_BY(mutex);
  // The GPU was reset since the kernels last ran (reset_gpu_for_relaunch), and the failure is
  // in the event log; the kick whose relaunch runs records the controller's return and clears
  // both.
  bool was_reset ABSL_GUARDED_BY(mutex) = false;
  bool failure_reported ABSL_GUARDED_BY(mutex) = false;
  // The requested layout version when failed_error was set; the kick of that version is
  // answered with the error, a later one resets the GPU.
  uint64_t failed_version ABSL_GUARDED_BY(mutex) = 0;
  // Drives whose queues are (re)attached before the next launch, and drives whose doorbell
  // forwarding is cleared once the kernels have stopped: appended by the array's operations
  // (the array's mutex held too), emptied by the thread.
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> pending_attach ABSL_GUARDED_BY(mutex);
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> pending_detach ABSL_GUARDED_BY(mutex);
  // Handed over by a restart kick for the layout it raised: the served groups by id (newly up
  // ones are reset in the driver and get their queue records; after a GPU reset every one) and
  // the I/O queues per drive the kernels use. Emptied by the thread before the launch.
  std::map<int32_t, std::shared_ptr<ZolvaDriveGroup>> groups ABSL_GUARDED_BY(mutex);
  uint32_t queue_count ABSL_GUARDED_BY(mutex) = 0;
  // Reported to the kick: the attached drives whose set-up for the launch left them missing (a
  // doorbell the GPU could not be given, a reset the drive refused). They missed the launch;
  // the kick takes them out of their groups' layout as stale members.
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> lost ABSL_GUARDED_BY(mutex);

  // `parked` for readers without the lock (ServiceStatus); cleared by Initialize.
  std::atomic<bool> assert_parked{false};
  // The sticky CUDA error that left the GPU unusable, 0 while there is none. Set by the thread,
  // read without a lock; cleared by the thread once a reset relaunched the kernels, and by
  // Initialize.
  std::atomic<int> failed_error{0};
};

}  // namespace zolva
