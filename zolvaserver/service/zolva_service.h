#pragma once

// ZolvaService: the one object that owns the runtime RAID state (drives, drive groups, the GPU
// objects, the page shared with the GPU, the GPU thread and the worker thread) and answers the
// 46 calls of zvapi.ZolvaAPI.
//
// Call frame. Every call starts in its frame, as its row of call_gate.h declares it: a call
// that takes array.mutex() opens a `CallFrame` (the caller check, before any lock; the lock;
// readiness; the GPU check), the others `admit_call` (the caller check, or for Version, Ping
// and ServiceStatus the caller's lookup queued). A frame keeps the lock until the call returns
// unless the body releases it for a slow step made without it.
//
// Lock order: array.mutex(), then gpu_thread.mutex (gpu_thread.h), then the GPUDevice mapping
// mutex; nothing takes array.mutex() while holding gpu_thread.mutex. A kick (kick_gpu_thread) is
// always made with array.mutex() held. The functions that need array.mutex() held say so to the
// compiler (ABSL_EXCLUSIVE_LOCKS_REQUIRED), and the lock check build refuses a caller without it.
//
// The calls are defined by family in calls_*.cc, the device-event entries in
// device_event_handlers.cc, the diagnostic report in diag_report.cc.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zolvaapi.grpc.pb.h"
#include "zolvaapi.pb.h"
#include "zolvaapiv2.pb.h"
#include "zolvaserver/base/mutex.h"
#include "zolvaserver/base/shutdown_cleaner.h"
#include "zolvaserver/gpu/dma_record.h"
#include "zolvaserver/gpu/gpu_kernels.h"
#include "zolvaserver/gpu/ipc_page.h"
#include "zolvaserver/led/led_types.h"
#include "zolvaserver/notify/managed_resources_source.h"
#include "zolvaserver/platform/zolva_handle.h"
#include "zolvaserver/raid/raid_array.h"
#include "zolvaserver/raid/save_fallback.h"
#include "zolvaserver/raid/virtual_drive.h"
#include "zolvaserver/service/call_gate.h"
#include "zolvaserver/service/gpu_thread.h"

namespace zolva {

class CCManager;
class DMASpace;
class GPUDevice;
class ResourceUpdateNotifier;
class ZolvaConfig;
class ZolvaDriveGroup;
class ZolvaEventDB;
class ZolvaLedManager;
class ZolvaPhysicalDrive;
struct BuiltDrive;
struct DriveMaker;
struct NewDevice;
struct OldDrive;
struct PlannedDrive;
struct ReplacePlan;
enum class GiveBackFailure;

// The three answers (status 14) of a guarded call on a service that is not ready, in the order
// they are tested.
inline constexpr char kTccRebootText[] =
    "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active "
    "service.";
inline constexpr char kHagsRebootText[] =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot "
    "system to active service.";
inline constexpr char kNotActivatedText[] = "Service not activated";
// The answer after the GPU check refused the controller at start, in the form of the two
// above: kNotActivatedText, "\r\n" and the reason, "Due to the GPU: " and the refusal
// ("Unsupported compute capability: 5.2").
std::string gpu_refusal_reason(const std::string& refusal);
std::string gpu_refused_text(const std::string& refusal);
// Status 14 of a call that would change the array after the GPU has asserted: the parked GPU
// serves no layout change until the service is restarted.
inline constexpr char kGpuAssertedText[] = "GPU Asserted: Force shutdown required.";
// Status 14 of such a call after an error that left the GPU unusable for this process (a sticky
// CUDA error): a new start of the service gets a fresh device.
inline constexpr char kGpuFailedText[] = "GPU failed: Please restart the service.";
// Status 12 of the remote-target calls.
inline constexpr char kFeatureNotSupportedText[] = "Feature not supported for Windows";
inline constexpr char kProductLine[] = "Quorvantine";

// Delays of the service threads; tests shorten them before Initialize.
struct ServiceKnobs {
  std::chrono::milliseconds worker_period{1000};  // sleep between worker passes
  int worker_block_after_s = 3;  // whole seconds without a pass before the worker waits
  std::chrono::milliseconds init_settle{1000};  // Initialize's pause before the drives
  uint32_t gpu_index = 0;                       // CUDA device index of the controller GPU
  // Tests: runs on the worker thread as it leaves its loop (Shutdown waits for it there).
  std::function<void()> on_worker_exit;
  // Tests: runs on the worker thread when its patience is spent and it waits for the lock.
  std::function<void()> on_worker_waits_for_lock;
};
ServiceKnobs& service_knobs();

// Ping is served through the callback API (answered on the thread that read it, without the
// synchronous server's hand-off to a worker thread); every other call is synchronous.
class ZolvaService final
    : public zvapi::ZolvaAPI::WithCallbackMethod_Ping<zvapi::ZolvaAPI::Service>,
      public ManagedResourcesSource {
 public:
  // Takes the kernel handle, the process-wide configuration, the change notifier and the
  // logical-processor count (capped at 128 by the caller). Does not fail.
  ZolvaService(std::shared_ptr<ZolvaHandle> kernel, std::shared_ptr<ZolvaConfig> config,
               std::shared_ptr<ResourceUpdateNotifier> notifier, uint32_t cpu_count);
  // Stops threads that are still running (a service never shut down, or one left by a GPU
  // assertion), then runs the leftover undo actions, then releases the members.
  ~ZolvaService() override;

  ZolvaService(const ZolvaService&) = delete;
  ZolvaService& operator=(const ZolvaService&) = delete;

  // ---- life cycle (service_init.cc)
  // 0, or a negative error (-103 when already initialised, -22, -12, -5, a job's result).
  // Takes array.mutex() for the whole start.
  int Initialize() ABSL_LOCKS_EXCLUDED(array.mutex());
  // True when a stop may proceed (takes array.mutex() for the check).
  bool PrepareShutdown() ABSL_LOCKS_EXCLUDED(array.mutex());
  void Shutdown() ABSL_LOCKS_EXCLUDED(array.mutex());
  // For a start without conf\zolva.conf (a new installation), once the drives the
  // configuration does not name are back on the system's drivers: when disks carry valid
  // configuration copies, a warning notice names them and `zolvactl restore config`. Reads
  // the disks only; takes array.mutex() for the notice.
  void report_unrestored_copies() ABSL_LOCKS_EXCLUDED(array.mutex());
  // Records what the load found damaged in zolva.conf (ZolvaConfig::damage_notice) as an
  // error notice; takes array.mutex() for it.
  void report_config_damage(const std::string& notice) ABSL_LOCKS_EXCLUDED(array.mutex());

  // ---- state (readable without the lock)
  bool is_initialized() const { return initialized.load(); }
  bool reboot_pending() const { return tcc_reboot_pending.load() || hags_reboot_pending.load(); }
  // Whether the GPU has reported an assertion (IPC u32 3932 or u8 3936 not zero).
  bool gpu_asserted() const;

  // ---- resource-change snapshot (service_snapshot.cc): takes array.mutex().
  void collect_managed_resources(zvapiv2::ManagedResourcesInfo* reply) override;

  // ---- device events (device_event_handlers.cc); each takes array.mutex() and does nothing
  // before the service is initialised or once Shutdown has begun.
  void handle_disk_added(const std::string& path) ABSL_LOCKS_EXCLUDED(array.mutex());
  void handle_disk_removed(const std::string& path) ABSL_LOCKS_EXCLUDED(array.mutex());
  void handle_nvme_subsys_added(const std::string& nqn) ABSL_LOCKS_EXCLUDED(array.mutex());
  // The kernel driver's notification: 0 drive added, 1 removed, 2 reset, 3 error.
  void handle_driver_event(uint32_t code, const std::string& nqn)
      ABSL_LOCKS_EXCLUDED(array.mutex());

  // ---- ZolvaAPI, in the schema's order.
  grpc::Status Version(grpc::ServerContext* ctx, const zvapi::VersionRequest* req,
                       zvapi::VersionReply* reply) override;
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx, const zvapi::PingRequest* req,
                                 zvapi::PingReply* reply) override;
  grpc::Status ServiceStatus(grpc::ServerContext* ctx, const zvapi::ServiceStatusRequest* req,
                             zvapi::ServiceStatusReply* reply) override;
  grpc::Status NVMeDriveList(grpc::ServerContext* ctx, const zvapi::NVMeDriveListRequest* req,
                             zvapi::NVMeDriveListReply* reply) override;
  grpc::Status NVMeDriveListPath(grpc::ServerContext* ctx,
                                 const zvapi::NVMeDriveListPathRequest* req,
                                 zvapi::NVMeDriveListPathReply* reply) override;
  grpc::Status SCSIDriveList(grpc::ServerContext* ctx, const zvapi::SCSIDriveListRequest* req,
                             zvapi::SCSIDriveListReply* reply) override;
  grpc::Status PhysicalDriveCreate(grpc::ServerContext* ctx,
                                   const zvapi::PhysicalDriveCreateRequest* req,
                                   zvapi::PhysicalDriveCreateReply* reply) override;
  grpc::Status PhysicalDriveList(grpc::ServerContext* ctx,
                                 const zvapi::PhysicalDriveListRequest* req,
                                 zvapi::PhysicalDriveListReply* reply) override;
  grpc::Status PhysicalDriveListID(grpc::ServerContext* ctx,
                                   const zvapi::PhysicalDriveListIDRequest* req,
                                   zvapi::PhysicalDriveListIDReply* reply) override;
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext* ctx,
                                     const zvapi::PhysicalDriveDescribeRequest* req,
                                     zvapi::PhysicalDriveDescribeReply* reply) override;
  grpc::Status PhysicalDriveDelete(grpc::ServerContext* ctx,
                                   const zvapi::PhysicalDriveDeleteRequest* req,
                                   zvapi::PhysicalDriveDeleteReply* reply) override;
  grpc::Status PhysicalDriveReplace(grpc::ServerContext* ctx,
                                    const zvapi::PhysicalDriveReplaceRequest* req,
                                    zvapi::PhysicalDriveReplaceReply* reply) override;
  grpc::Status PhysicalDriveEdit(grpc::ServerContext* ctx,
                                 const zvapi::PhysicalDriveEditRequest* req,
                                 zvapi::PhysicalDriveEditReply* reply) override;
  grpc::Status DriveGroupCreate(grpc::ServerContext* ctx, const zvapi::DriveGroupCreateRequest* req,
                                zvapi::DriveGroupCreateReply* reply) override;
  grpc::Status DriveGroupEdit(grpc::ServerContext* ctx, const zvapi::DriveGroupEditRequest* req,
                              zvapi::DriveGroupEditReply* reply) override;
  grpc::Status DriveGroupList(grpc::ServerContext* ctx, const zvapi::DriveGroupListRequest* req,
                              zvapi::DriveGroupListReply* reply) override;
  grpc::Status DriveGroupListID(grpc::ServerContext* ctx, const zvapi::DriveGroupListIDRequest* req,
                                zvapi::DriveGroupListIDReply* reply) override;
  grpc::Status DriveGroupDescribe(grpc::ServerContext* ctx,
                                  const zvapi::DriveGroupDescribeRequest* req,
                                  zvapi::DriveGroupDescribeReply* reply) override;
  grpc::Status DriveGroupDelete(grpc::ServerContext* ctx, const zvapi::DriveGroupDeleteRequest* req,
                                zvapi::DriveGroupDeleteReply* reply) override;
  grpc::Status VirtualDriveCreate(grpc::ServerContext* ctx,
                                  const zvapi::VirtualDriveCreateRequest* req,
                                  zvapi::VirtualDriveCreateReply* reply) override;
  grpc::Status VirtualDriveEdit(grpc::ServerContext* ctx, const zvapi::VirtualDriveEditRequest* req,
                                zvapi::VirtualDriveEditReply* reply) override;
  grpc::Status VirtualDriveList(grpc::ServerContext* ctx, const zvapi::VirtualDriveListRequest* req,
                                zvapi::VirtualDriveListReply* reply) override;
  grpc::Status VirtualDriveListID(grpc::ServerContext* ctx,
                                  const zvapi::VirtualDriveListIDRequest* req,
                                  zvapi::VirtualDriveListIDReply* reply) override;
  grpc::Status VirtualDriveDescribe(grpc::ServerContext* ctx,
                                    const zvapi::VirtualDriveDescribeRequest* req,
                                    zvapi::VirtualDriveDescribeReply* reply) override;
  grpc::Status VirtualDriveDelete(grpc::ServerContext* ctx,
                                  const zvapi::VirtualDriveDeleteRequest* req,
                                  zvapi::VirtualDriveDeleteReply* reply) override;
  grpc::Status NVMeoFTargetCreate(grpc::ServerContext* ctx,
                                  const zvapi::NVMeoFTargetCreateRequest* req,
                                  zvapi::NVMeoFTargetCreateReply* reply) override;
  grpc::Status NVMeoFTargetDelete(grpc::ServerContext* ctx,
                                  const zvapi::NVMeoFTargetDeleteRequest* req,
                                  zvapi::NVMeoFTargetDeleteReply* reply) override;
  grpc::Status RemoteTargetConnect(grpc::ServerContext* ctx,
                                   const zvapi::RemoteTargetConnectRequest* req,
                                   zvapi::RemoteTargetConnectReply* reply) override;
  grpc::Status RemoteTargetDisconnect(grpc::ServerContext* ctx,
                                      const zvapi::RemoteTargetDisconnectRequest* req,
                                      zvapi::RemoteTargetDisconnectReply* reply) override;
  grpc::Status RemoteTargetList(grpc::ServerContext* ctx, const zvapi::RemoteTargetListRequest* req,
                                zvapi::RemoteTargetListReply* reply) override;
  grpc::Status NVMeoFTargetExport(grpc::ServerContext* ctx,
                                  const zvapi::NVMeoFTargetExportRequest* req,
                                  zvapi::NVMeoFTargetExportReply* reply) override;
  grpc::Status NVMeoFTargetUnexport(grpc::ServerContext* ctx,
                                    const zvapi::NVMeoFTargetUnexportRequest* req,
                                    zvapi::NVMeoFTargetUnexportReply* reply) override;
  grpc::Status NVMeoFTargetList(grpc::ServerContext* ctx, const zvapi::NVMeoFTargetListRequest* req,
                                zvapi::NVMeoFTargetListReply* reply) override;
  grpc::Status NVMeoFTargetDescribe(grpc::ServerContext* ctx,
                                    const zvapi::NVMeoFTargetDescribeRequest* req,
                                    zvapi::NVMeoFTargetDescribeReply* reply) override;
  grpc::Status ConfigEdit(grpc::ServerContext* ctx, const zvapi::ConfigEditRequest* req,
                          zvapi::ConfigEditReply* reply) override;
  grpc::Status ConfigDescribe(grpc::ServerContext* ctx, const zvapi::ConfigDescribeRequest* req,
                              zvapi::ConfigDescribeReply* reply) override;
  grpc::Status ConfigDelete(grpc::ServerContext* ctx, const zvapi::ConfigDeleteRequest* req,
                            zvapi::ConfigDeleteReply* reply) override;
  grpc::Status EventList(grpc::ServerContext* ctx, const zvapi::EventListRequest* req,
                         zvapi::EventListReply* reply) override;
  grpc::Status EventDelete(grpc::ServerContext* ctx, const zvapi::EventDeleteRequest* req,
                           zvapi::Void* reply) override;
  grpc::Status EventJson(grpc::ServerContext* ctx, const zvapi::EventJsonRequest* req,
                         zvapi::EventJsonReply* reply) override;
  grpc::Status CCSetScheduleMode(grpc::ServerContext* ctx,
                                 const zvapi::CCSetScheduleModeRequest* req,
                                 zvapi::Void* reply) override;
  grpc::Status CCSetPolicy(grpc::ServerContext* ctx, const zvapi::CCSetPolicyRequest* req,
                           zvapi::Void* reply) override;
  grpc::Status CCSetExcludedDGs(grpc::ServerContext* ctx, const zvapi::CCSetExcludedDGsRequest* req,
                                zvapi::Void* reply) override;
  grpc::Status CCDescribe(grpc::ServerContext* ctx, const zvapi::Void* req,
                          zvapi::CCDescribeReply* reply) override;
  grpc::Status CCStartManualTask(grpc::ServerContext* ctx,
                                 const zvapi::CCStartManualTaskRequest* req,
                                 zvapi::Void* reply) override;
  grpc::Status CCStopCurrentTask(grpc::ServerContext* ctx, const zvapi::Void* req,
                                 zvapi::Void* reply) override;

 private:
  friend class ZolvaServiceTestPeer;  // tests

  // The queries fill_managed_resources calls back for a snapshot (service_snapshot.cc).
  class SnapshotQueries;

  // ---- call frame
  // The frame of a call whose gate takes array.mutex() (call_gate.h): runs the gate's checks in
  // their order, the lock taken after the caller check; admitted() when all passed, else
  // refusal() is the call's answer (the lock then released already, or never taken). Holds
  // array.mutex() from then on until it is destroyed or release()d. A method without a row, or
  // whose row takes no lock, is a fault of the program: the process stops.
  class ABSL_SCOPED_LOCKABLE CallFrame {
   public:
    CallFrame(ZolvaService& service, grpc::ServerContextBase* ctx, const char* method)
        ABSL_EXCLUSIVE_LOCK_FUNCTION(service.array.mutex());
    ~CallFrame() ABSL_UNLOCK_FUNCTION();
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

    bool admitted() const { return refusal_.ok(); }
    const grpc::Status& refusal() const { return refusal_; }
    // Gives array.mutex() back before the call returns (its slow step runs without it).
    void release() ABSL_UNLOCK_FUNCTION();

   private:
    Mutex* held_ = nullptr;
    grpc::Status refusal_;
  };
  // The frame of a call whose gate takes no lock: the caller check (its refusal, or OK), or for
  // an open gate the caller's lookup queued (OK). Stops the process for a method without a row
  // or whose row takes the lock, as CallFrame does.
  static grpc::Status admit_call(grpc::ServerContextBase* ctx, const char* method);
  // Readiness check of a guarded call (array.mutex() held): OK, or status 14 with the TCC
  // text, the scheduling text or "Service not activated", tested in that order.
  grpc::Status check_ready() const;
  // For calls that change the array (array.mutex() held, after check_ready): OK, or status 14
  // with kGpuAssertedText once the GPU has asserted. After an error that left the GPU unusable
  // it first kicks the GPU thread, which resets the GPU and relaunches the kernels; status 14
  // with kGpuFailedText when that fails.
  grpc::Status check_gpu_usable() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // Status 13 of a call whose change is made and saved but whose kick found the GPU kernels not
  // running: `done` says what was made, the rest why the GPU does not serve it. array.mutex().
  grpc::Status kick_failure(const std::string& done) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // Shared bodies of the NVMe-oF calls (OK, nothing done) and remote-target calls (status 12).
  static grpc::Status nvmeof_noop();
  static grpc::Status remote_target_unsupported();

  // ---- the steps the calls share (calls_*.cc; the types they pass are service_calls.h's).
  // Drive creation (calls_pd_create.cc):
  // Without the lock: builds the drives `plan` reserved (plan_drives), then enters them under
  // array.mutex() unless the service has begun to stop meanwhile.
  grpc::Status pd_create(const DriveMaker& maker, const std::vector<PlannedDrive>& plan)
      ABSL_LOCKS_EXCLUDED(array.mutex());
  // Whether a step ends the array's change (saved, notified) or leaves it open for the call it
  // is part of to end once (a replacement: the old drive's deletion and the new one's entry are
  // ended with the kick that follows).
  enum class StepEnd { kEnd, kLeaveOpen };
  // array.mutex() held: enters one built drive, saves and records its creation, or refuses it
  // (the drive is then given back), filling `result`. With StepEnd::kLeaveOpen nothing is saved:
  // the change stays open for the caller to end.
  void commit_drive(const zvapi::PhysicalDriveConfig& entry, BuiltDrive built,
                    zvapi::PhysicalDriveCreateResult* result, StepEnd end = StepEnd::kEnd)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());

  // Drive deletion (calls_pd.cc):
  grpc::Status pd_delete(const zvapi::PhysicalDriveDeleteRequest& req,
                         zvapi::PhysicalDriveDeleteReply* reply)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // array.mutex() held: deletes the drives of `ids` (copies wiped, driver objects given back, in
  // parallel), saves and records each deletion; refusals, a failed save and a drive that could
  // not be given back (13, "PD<n> could not be given back to the system's NVMe driver (<rc>)"
  // and what became of it) go into `reply`. With StepEnd::kLeaveOpen nothing is saved: the
  // change stays open for the caller to end.
  void delete_drives(const std::vector<uint32_t>& ids, zvapi::PhysicalDriveDeleteReply* reply,
                     GiveBackFailure on_fail, StepEnd end = StepEnd::kEnd)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // array.mutex() held: enters again a drive deleted from `was` (its stored entry) whose controller
  // stayed with the product's driver; empty, or the refusal's text. Not saved.
  std::string take_back_drive(const zvapi::PhysicalDriveConfig& was)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());

  // Group deletion (calls_dg.cc), array.mutex() held:
  // Deletes the served groups `doomed` (out of the layout, destroyed in the driver, forgotten):
  // the ids deleted go into `deleted` in order, a group the driver keeps is put back and
  // `fail`ed (14). True when the driver kept one.
  bool delete_served_groups(const std::vector<std::shared_ptr<ZolvaDriveGroup>>& doomed,
                            std::vector<int32_t>& deleted,
                            const std::function<void(uint32_t, const Refusal&)>& fail)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());

  // Group edit (calls_dg.cc), array.mutex() held: the rebuild speed, the members' locate
  // indicators, the failed-group attributes ("rescue_mode", "marker") of the served group `dg`
  grpc::Status dg_edit_rebuild_speed(ZolvaDriveGroup& dg, const std::string& value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  grpc::Status dg_edit_locating(ZolvaDriveGroup& dg, const std::string& value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  grpc::Status dg_edit_failed_group(ZolvaDriveGroup& dg, const std::string& attr,
                                    const std::string& value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());

  // A VD's stripe cache (calls_vd.cc), array.mutex() held: off (flushed first unless
  // `force`) or on with the VD at `value`
  grpc::Status vd_cache_off(ZolvaVirtualDrive* vd, const std::string& self_name, bool force)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  grpc::Status vd_cache_on(ZolvaDriveGroup& dg, ZolvaVirtualDrive* vd, const std::string& self_name,
                           const std::string& value) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());

  // Replacement (calls_pd_replace.cc) and edit (calls_pd.cc):
  // Without the lock: builds the new drive `plan` reserved (reserve_replacement), then commits
  // it under array.mutex().
  grpc::Status pd_replace(const DriveMaker& maker, const ReplacePlan& plan)
      ABSL_LOCKS_EXCLUDED(array.mutex());
  // Its steps, array.mutex() held (the frame has checked readiness and the GPU; the checks and the
  // reservation before the build are calls_pd_replace.cc's own): the commit of the built drive;
  // the old member looked up again at the commit; the new drive in the old one's place
  // (attached, saved); the old drive put back after a failure once it had gone.
  grpc::Status commit_replacement(const ReplacePlan& plan, BuiltDrive built)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  grpc::Status recheck_old_drive(const ReplacePlan& plan,
                                 std::shared_ptr<ZolvaPhysicalDrive>& old_pd,
                                 std::shared_ptr<ZolvaDriveGroup>& dg)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  grpc::Status take_place(ZolvaDriveGroup& dg, size_t position, const OldDrive& old,
                          const NewDevice& dev) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  grpc::Status put_back(ZolvaDriveGroup& dg, size_t position, const OldDrive& old,
                        const grpc::Status& outcome) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  grpc::Status pd_edit(const zvapi::PhysicalDriveEditRequest& req)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // The edit of one attribute of the drive `pd` (stored as `guid`, named `name`), array.mutex()
  // held.
  grpc::Status pd_edit_marker(const zvapi::PhysicalDriveEditRequest& req,
                              const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                              const std::string& name, const std::string& guid)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  grpc::Status pd_edit_hotspare(const zvapi::PhysicalDriveEditRequest& req,
                                const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                const std::string& name, const std::string& guid)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  grpc::Status pd_edit_locating(const zvapi::PhysicalDriveEditRequest& req,
                                const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                const std::string& name, const std::string& guid)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());

  // ---- ending a call's change (zolva_service.cc), array.mutex() held
  // The array ends every change (RaidArray::end_change and its kin: save, undo on a failed
  // save, one notice); these answer its refusal as the call's status.
  using ConfigBefore = RaidArray::ChangeStart;
  ConfigBefore config_before() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex()) {
    return array.begin_change();
  }
  // The change ended by the array (RaidArray::end_change: saved, every kind notified, also
  // after a failed save): 0, or the save's negative result.
  int save_config_and_notify(SaveFallback fallback = SaveFallback::kDriveCopies)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // RaidArray::end_or_undo, answered as a status.
  grpc::Status save_or_undo(const ConfigBefore& before, const char* prefix,
                            const std::function<void()>& undo = {})
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // RaidArray::end_or_report, answered as a status.
  grpc::Status save_or_report(const char* prefix, const std::string& done,
                              const std::string& change)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // The same for a change the GPU kernels must take up: left open, the kick ends it (one save),
  // else it is ended here; a failed save answers as save_or_report's, a failed kick then as
  // kick_failure(`kicked`).
  grpc::Status kick_or_report(const char* prefix, const std::string& done,
                              const std::string& change, const std::string& kicked)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // The LED manager back on the LED configuration of `before` (none: cleared).
  void restore_led(const zvapi::ZolvaConfig& before) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());

  // ---- GPU thread and kick (gpu_thread.cc)
  // With array.mutex() held: a restart first evaluates the groups' layout (prepare_layout, which
  // stores what that changed); then raises the requested layout version and waits until the
  // GPU thread has relaunched the kernels with it (restart) or has ended (shutdown). Drives the
  // thread's set-up lost (missing now) are taken out as stale members and the layout without
  // them launched in turn (take_out_lost_drives). Then it
  // finishes the driver side (cache flush, VD start/resume/stop, stripe-cache re-attach);
  // once it returns the kernels run without the groups withdrawn before it. Returns at once when
  // the thread is not running or the GPU has asserted (the parked thread serves no kick). After
  // an error that left the GPU unusable, a restart kick first has the GPU reset and every
  // group's GPU set-up rebuilt (reset_gpu_for_relaunch). False when the kernels do not run the
  // new layout (a restart whose launch or reset failed, or a skipped kick): last_kick_error says
  // why.
  bool kick_gpu_thread(bool shutdown) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex())
      ABSL_LOCKS_EXCLUDED(gpu_thread.mutex);
  // The kick's first step (array.mutex() held): every served group evaluated for the next
  // launch (its state, its layout record, members that dropped out marked stale) and its
  // entry updated; when that changed the stored configuration, it is stored and the listeners
  // told (a call that stored its change before its kick stores nothing more here).
  void prepare_layout() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // Drives the GPU thread reported lost at the set-up of a launch: their entries updated and
  // the layout prepared again without them (each a stale member of its group).
  void take_out_lost_drives(const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& lost)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // One relaunch of a kick: hands the served groups and the queue count to the GPU thread
  // (restart), raises the requested version and waits for the launch (or the thread's end);
  // `lost` receives the drives the thread reported lost. 0 served, 1 no thread runs, -1
  // skipped or parked (the GPU asserted; last_kick_error -2).
  int relaunch_layout(bool shutdown, std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& lost)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex()) ABSL_LOCKS_EXCLUDED(gpu_thread.mutex);
  // One layout change of the GPU thread (gpu_thread.mutex held), over what the kick handed
  // over (gpu_thread.groups, the pending lists) while the kick waits; `run`: the handles the
  // thread was started with.
  void apply_layout(const RaidContext& run) ABSL_EXCLUSIVE_LOCKS_REQUIRED(gpu_thread.mutex);
  // GPU thread, gpu_thread.mutex held, no kernel running, a kick in flight: resets the device
  // after the error in gpu_thread.failed_error and sets up again what the reset took (the
  // device tables, the new device addresses of the shared memory, the queue-pair table), so
  // that the next launch takes up every group as newly up with every active member attached
  // again. 0 (the error is cleared), or -5 when the device cannot be reset (it stays failed).
  int reset_gpu_for_relaunch(const RaidContext& run)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(gpu_thread.mutex);
  // The GPU thread's body: waits for a kick's raised layout version and applies it
  // (apply_layout), until Shutdown ends it or an assertion parks it. `run`: the handles of the
  // start that made the thread (the GPU device, the DMA space, the event store), copied then.
  void run_gpu_thread(const RaidContext& run) ABSL_LOCKS_EXCLUDED(gpu_thread.mutex);

  // ---- worker thread (worker_thread.cc); the pass steps run with array.mutex() held and
  // report whether the GPU must see a change.
  // The worker thread's body: a pass each period with array.mutex() (skipped while a call holds
  // it, unless its patience is spent), then the diagnostic report, until Shutdown ends it.
  // `run`: the handles of the start that made the thread, copied then (the report reads the
  // GPU without the lock).
  void run_worker_thread(const RaidContext& run) ABSL_LOCKS_EXCLUDED(array.mutex());
  // One pass's work with pass number `pass` (the 8th/32nd-pass steps test it).
  void worker_pass_work(uint64_t pass) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  int check_gpu_reported_failures() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  bool update_rebuild_progress() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  int replace_failed_pds() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  bool run_cc_schedule() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  int poll_pd_changes(uint64_t pass) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // The diagnostic report after a GPU assertion (diag_report.cc), read from `gpu`; worker
  // thread, no lock.
  void generate_diag_report(GPUDevice* gpu);

  // Takes array.mutex() briefly: see handle_driver_event.
  uint32_t returning_drive_attempts(const std::string& nqn) ABSL_LOCKS_EXCLUDED(array.mutex());
  // ---- device events (device_event_handlers.cc), array.mutex() held by the caller.
  // A drive step leaves its change open (RaidArray::open_change): the caller ends it after the
  // kick it asks for (RaidArray::end_open_change), so that the step and the kick save once.
  bool handle_pd_added(const std::string& guid, bool only_if_missing)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  bool handle_pd_removed(const std::string& guid) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // A drive back from missing (set up again) rejoins (RaidArray::rejoin_drive), its queues
  // attached at the next kick when it is a member. Whether the GPU thread must be kicked.
  bool rejoin_arrived_drive(const std::shared_ptr<ZolvaPhysicalDrive>& pd)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // A drive left missing because its key did not unlock it, unlocked now by a new key, taken
  // up as its arrival takes it up (RaidArray::take_up_unlocked_drive; the change left open for
  // the caller to end after its kick). Empty, or why it could not be; `kick` is set when the
  // GPU thread must take up the change.
  std::string take_up_unlocked_drive(const std::shared_ptr<ZolvaPhysicalDrive>& pd, bool& kick)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  void handle_pd_reset(const std::string& nqn) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  void handle_pd_error(const std::string& nqn) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());

  // ---- initialisation steps (service_init.cc), array.mutex() held
  // steps 4..19; a failure leaves the undo actions on `cleaner`
  int initialize_steps() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // stored LED configuration, or the description files
  void apply_led_config() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  int start_drives() ABSL_EXCLUSIVE_LOCKS_REQUIRED(
      array.mutex());  // one pd_init_task per stored drive, in parallel
  // The jobs of start_drives, one per stored drive: each builds its drive (no array state
  // touched on the job), this thread enters them into pd_map.
  void build_drives() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // pd_map emptied, each drive's teardown on a job of its own
  void release_drives() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // After the drives are checked: when a drive's copy is newer than the file (newer_copy), the
  // newest is taken as the configuration (drive keys and consistency-check part kept from the
  // file), with a warning and a notice saying why; true then (the drives are built again).
  bool adopt_newer_copy() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // For a configuration whose UUID no drive's valid copy carries while some drives carry
  // copies of another: the file is damaged, not the drives foreign. The configuration most of
  // those drives carry is taken (copy_choice.h), the file set aside and the new one written at
  // once, with an error notice: kTaken (the drives are built again). When no one configuration
  // can be taken (or the file cannot be set aside): kUndecided, with an error notice naming
  // `zolvactl restore config`; the start then fails before any drive is checked, marked or
  // written. kCarried: a drive carries the file's UUID, or no drive carries a valid copy.
  enum class FileUuid { kCarried, kTaken, kUndecided };
  FileUuid adopt_copies_for_foreign_uuid() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  void take_config_from_copy(zvapi::ZolvaConfig from) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // Checks every drive's copy against the configuration (check_metadata); lights the failure
  // LED of a used NVMe drive that is missing.
  void check_drive_copies() ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  int start_drive_groups() ABSL_EXCLUSIVE_LOCKS_REQUIRED(
      array.mutex());  // groups and their VDs from the stored configuration
  // Builds and starts one stored group with its VDs and inserts it into dg_map; the reason
  // when the entry cannot be served (nothing of it is then kept or written back). `owner`
  // names, per drive guid, the group that may have it.
  std::string start_drive_group(int32_t id, const zvapi::DriveGroupConfig& stored,
                                const std::map<std::string, int32_t>& owner)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  void leave_group_out(int32_t id, const std::string& reason)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());
  // Destructor: ends the worker and the GPU thread if they still run (a parked GPU thread
  // included); a GPU thread that does not end within 30 s is detached deliberately.
  void stop_threads_for_destruction();

  // ---- fields
  std::atomic<bool> tcc_reboot_pending{false};  // written by Initialize only; never cleared
  std::atomic<bool> initialized{false};         // last step of a successful Initialize
  // Set by Shutdown once it has begun taking the service down (cleared when it has): device
  // events are refused from then on.
  std::atomic<bool> stopping{false};
  std::atomic<bool> hags_reboot_pending{false};
  // Why the GPU check refused the controller at Initialize (the device, its driver model or its
  // host memory could not be set up); empty otherwise. Written by Initialize; read by
  // check_ready and ServiceStatus (which takes no service lock).
  mutable Mutex gpu_refusal_mutex;
  std::string gpu_refusal ABSL_GUARDED_BY(gpu_refusal_mutex);
  std::unique_ptr<ShutdownCleaner> cleaner;  // undo list of Initialize
  // The array: drives, groups, spares and the rest of the RAID state, with the service's one
  // lock (array.mutex()). It holds the service's handles too (array.handles(): the kernel handle,
  // the LED manager, the notifier, and from the start on the GPU device, the DMA space, the
  // event store and the consistency-check manager); the service keeps no copy of its own. What
  // runs without array.mutex() takes a copy when it starts (the GPU thread and the worker get the
  // run's), as the drives and groups do; the kernel handle, which never changes, is read
  // without the lock (array.kernel_unlocked()).
  RaidArray array;
  uint32_t cpu_count = 0;
  DmaRecord ipc_record;
  IPCPage ipc_page;  // view of the 4096-byte page at ipc_record.host; invalid before Initialize

  // The GPU thread: its state under its own mutex (gpu_thread.h).
  GpuThread gpu_thread;
  // array.mutex(): why the last kick's layout is not running: 0 none, a CUDA error, -1 another
  // failure of the launch, -2 the GPU asserted or failed before.
  int last_kick_error ABSL_GUARDED_BY(array.mutex()) = 0;

  std::thread worker_thread;
  std::atomic<bool> worker_running{false};
  std::atomic<uint64_t> worker_pass{0};

  // Appends to gpu_thread.pending_attach / pending_detach with array.mutex() held, taking
  // gpu_thread.mutex (the GPU thread empties both).
  void append_pending_attach(std::shared_ptr<ZolvaPhysicalDrive> pd)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex()) ABSL_LOCKS_EXCLUDED(gpu_thread.mutex);
  void append_pending_detach(std::shared_ptr<ZolvaPhysicalDrive> pd)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex()) ABSL_LOCKS_EXCLUDED(gpu_thread.mutex);
};

// RaidArray::save_failure_text.
inline std::string save_failure_text(int rc) {
  return RaidArray::save_failure_text(rc);
}

// The LED target of a drive: slot word, PCI device address, device path, state.
LedTarget make_led_target(const ZolvaPhysicalDrive& pd);

// Removes, in place, every trailing character of `text` that occurs in `chars`.
void rtrim(std::string& text, const std::string& chars);
// A copy of `text` without trailing blanks, tabs, carriage returns and line feeds.
std::string rtrim_copy(const std::string& text);

// The GPU thread's job of a drive at a relaunch (gpu_thread.cc).
int pd_relaunch_task(ZolvaPhysicalDrive& pd, std::set<unsigned>& changed_qps,
                     std::mutex& jobs_mutex);

}  // namespace zolva
