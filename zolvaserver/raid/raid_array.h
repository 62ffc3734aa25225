// RaidArray: the array the management service serves: the drives, the groups with their VDs,
// the hot spares, the groups start-up left out, the queue count the GPU kernels use, the
// stripe-cache links, the VDs waiting
// for their disk, the refused controllers and the configuration store, all under one mutex.
//
// The state is private: readers take views (pd_view(), dg_view(), spares(), store(), handles())
// under the lock, and every change is an operation of the array.
//
// Lock contract: every member below is guarded by `mutex()` (the service's one lock; taken by
// each management call that reads or changes the array, the worker's pass, the device events
// and the start), and the compiler checks it (ABSL_GUARDED_BY, the lock check build):
// the stored configuration (store()) is read and changed under `mutex` too.
// The drives waiting for their queues to be attached or detached are the GPU thread's (under
// its own mutex, which is taken after `mutex`). Nothing here takes `mutex` itself: each operation
// requires that its caller holds it (ABSL_EXCLUSIVE_LOCKS_REQUIRED), or says that it takes no lock.
//
// The operations know nothing of the management API's transport: a refusal is an ArrayCode
// (the number the API answers) with its text, which the service's call frame turns into a
// status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/mutex.h"
#include "zolvaserver/raid/const_map_view.h"
#include "zolvaserver/raid/hotspare_table.h"
#include "zolvaserver/raid/raid_context.h"
#include "zolvaserver/raid/save_fallback.h"
#include "zolvaserver/raid/virtual_drive.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

class IPCPage;
struct BackgroundReport;
class ZolvaConfig;
class ZolvaDriveGroup;
class ZolvaHandle;
class ZolvaPhysicalDrive;

// A virtual drive's identity as one number: drive-group id << 16 | virtual-drive id (the form
// of VirtualDriveConfig.cache_dg_vd_id); made with make_vd_key (virtual_drive.h).
using VdKey = uint32_t;
constexpr int32_t vd_key_dg(VdKey key) {
  return static_cast<int32_t>(key >> 16);
}
constexpr int32_t vd_key_vd(VdKey key) {
  return static_cast<int32_t>(key & 0xFFFFu);
}

// I/O queues per drive the GPU kernels use at most.
inline constexpr uint32_t kMaxQueueCount = 65;

// The answer codes of the array's refusals: the numbers of the management API's status codes,
// answered by the service as they are.
enum class ArrayCode : int {
  kOk = 0,
  kUnknown = 2,
  kInvalidArgument = 3,
  kNotFound = 5,
  kAlreadyExists = 6,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kInternal = 13,
  kUnavailable = 14,
};

// The result of an operation that may be refused: kOk with no text, or the code and the text
// the administrator is answered with.
struct Refusal {
  ArrayCode code = ArrayCode::kOk;
  std::string text;
  bool ok() const { return code == ArrayCode::kOk; }
};

class RaidArray {
 public:
  // `config`: the process-wide configuration store (never null once the service runs);
  // `context`: the handles the array's drives and groups are built with (see handles()).
  RaidArray(std::shared_ptr<ZolvaConfig> config, RaidContext context);

  RaidArray(const RaidArray&) = delete;
  RaidArray& operator=(const RaidArray&) = delete;

  // The array's one lock (a private member: the array carries no public data). Every
  // annotation outside names it as `array.mutex()`, which the analysis takes for mutex_.
  Mutex& mutex() const ABSL_LOCK_RETURNED(mutex_) { return mutex_; }

  // ---- views of the state (mutex held)
  // The state is the array's own: a reader takes a view of it under `mutex`, and every change
  // is one of the operations below.
  using PdMap = PhysicalDriveMap;                                     // by guid text
  using DgMap = std::map<int32_t, std::shared_ptr<ZolvaDriveGroup>>;  // by DG id
  using PdView = ConstMapView<std::string, ZolvaPhysicalDrive>;
  using DgView = ConstMapView<int32_t, ZolvaDriveGroup>;
  // The drives and the groups as readers see them: neither the map nor an object in it can be
  // changed through the view (const_map_view.h). Valid while `mutex` is held.
  PdView pd_view() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return PdView(pd_map_); }
  DgView dg_view() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return DgView(dg_map_); }
  // The maps themselves, whose objects are not const: for the sites that still run a drive's or
  // a group's own changing method through them, or hand the map to a helper that takes it
  // whole. A reader takes pd_view() / dg_view().
  // The served groups as a kick hands them to the GPU thread: the same objects, shared (the
  // thread builds the kernels' layout of them and runs their kernels), the map a copy.
  DgMap groups_for_gpu_thread() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return dg_map_; }
  const PdMap& pds() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return pd_map_; }
  const DgMap& dgs() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return dg_map_; }
  const HotspareTable& spares() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return hotspares_; }
  // The handles every drive and group is built with (create_physical_drive(handles(), ...),
  // create_dg(..., handles(), ...)). What the service has at its construction (kernel handle,
  // queue-pair table, LED manager, notifier, its view of the page) comes with the array; the
  // DMA space, the GPU device, the event store and the consistency-check manager are set by the
  // service start once it has them (set_run_handles), and emptied by the stop
  // (drop_run_handles). A drive built without the lock copies them first.
  const RaidContext& handles() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return context_; }
  // Whether there is a configuration store (there is once the service runs), and the store as
  // it stands.
  bool has_store() const { return store_ != nullptr; }
  const ZolvaConfig& store() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return *store_; }

  // The configuration's UUID words (low, high), read without `mutex`: for the one reader that
  // must answer while a call holds the lock (the service's Version call). The read is
  // unguarded on purpose, which the analysis rightly refuses, so it is exempted here, in one
  // place: a change of the UUID made meanwhile (a start, a restore) may be seen half made.
  std::pair<uint64_t, uint64_t> uuid_unlocked() const ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // The kernel driver's handle, read without `mutex`: for the readers that must not wait for a
  // call (the service's Version call, a driver event's wait before it takes the lock). It comes
  // with the array's construction and no operation changes it (set_run_handles and
  // drop_run_handles leave it), so the read is exempted from the analysis here.
  const std::shared_ptr<ZolvaHandle>& kernel_unlocked() const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return context_.kernel;
  }
  // The configuration store's owning handle, for what keeps it beyond a call (the
  // consistency-check manager the start makes); its contents stay guarded by `mutex`.
  std::shared_ptr<ZolvaConfig> store_owner() const { return config_; }

  // ---- the run's handles and the stored configuration (mutex held)
  void set_run_handles(std::shared_ptr<DMASpace> dma, std::shared_ptr<GPUDevice> gpu,
                       std::shared_ptr<ZolvaEventDB> events, std::shared_ptr<CCManager> cc)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void drop_run_handles() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The drive's / the group's entry stored as the object stands (no store: nothing).
  void store_drive(const ZolvaPhysicalDrive& pd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void store_group(const ZolvaDriveGroup& dg) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The hot-spare table loaded from the stored configuration and the drives (the start).
  void load_spares() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The stored configuration written (zolva.conf and the drives' copies): 0, or the error.
  int save_store(SaveFallback fallback) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The stored configuration as it was before a change whose save failed: the epoch the failed
  // save used stays taken, and the consistency-check part keeps its object (its manager holds
  // its address) with the earlier values.
  void restore_store(const zvapi::ZolvaConfig& before) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The configuration's own settings: the LED configuration (set, cleared) and the drive keys
  // (set for a range, deleted, all cleared).
  void store_led_config(const zvapi::LedConfig& led) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void clear_led_config() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  ErrnoResult store_sed_key(const std::string& guid, uint32_t range, const std::string& key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void delete_sed_key(const std::string& guid, uint32_t range)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void clear_sed_keys() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // ---- ending a change (raid_array_save.cc), mutex held
  // Every change of the array ends in one place: the stored configuration is saved (zolva.conf
  // and the drives' copies), and the listeners are notified once (every kind, also after a
  // failed save). A save that fails leaves the change unsaved: retry_unsaved saves it again on
  // the worker's later passes. `fallback`: a change that stands still goes to the drives' copies
  // when the file cannot be written; one that is taken back on failure passes
  // SaveFallback::kNone.
  //
  // A step whose change a kick re-evaluates (a drive removed or entered while its group is up,
  // a member replaced) leaves its change open (open_change) instead of ending it: the kick's
  // evaluation of the groups ends it with what it finds (refresh_group_states, then
  // end_change), and end_open_change ends what no kick ended. One save and one notice each.
  //
  // The change ended: 0, or the save's negative result (kConfigTooLarge: it would not fit a
  // drive's copy, nothing written).
  int end_change(SaveFallback fallback = SaveFallback::kDriveCopies)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The stored configuration saved without a notice (0, or the save's result); an open change
  // stays open.
  int save_change(SaveFallback fallback = SaveFallback::kDriveCopies)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void open_change() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { change_open_ = true; }
  bool change_open() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return change_open_; }
  // end_change when a change is open: its result; else 0, nothing written or notified.
  int end_open_change() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The stored configuration as it was before a change (and whether it was unsaved then).
  struct ChangeStart {
    zvapi::ZolvaConfig conf;
    bool unsaved = false;
  };
  ChangeStart begin_change() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Ends a change that can be taken back. When the save fails, `undo` takes back what the
  // change did outside the configuration (objects, the kernel driver), the configuration is put
  // back as `before` holds it (the epoch stays counted), and the refusal is 13 "<why>; the
  // change was undone" (8 when the configuration would not fit a drive's copy), logged with
  // `prefix`. `undo` runs with mutex() held; a lambda is a function of its own to the analysis,
  // so an undo that touches the array first says mutex().assert_held().
  Refusal end_or_undo(const ChangeStart& before, const char* prefix,
                      const std::function<void()>& undo = {}) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Ends a change that cannot be taken back. When the save fails, refused (13) "<done>, but
  // <change> is not saved: <why>; it is saved again when possible" (the change stays unsaved,
  // so the worker saves it when it can), logged with `prefix`: `done` says what happened ("DG0
  // is deleted"), `change` names it ("the deletion").
  Refusal end_or_report(const char* prefix, const std::string& done, const std::string& change)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // end_or_report for a change still open; for one a kick has ended meanwhile (open_change),
  // the same refusal when the save that ended it failed, else OK.
  Refusal end_open_or_report(const char* prefix, const std::string& done, const std::string& change)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether a change is unsaved (a save failed since the last one that succeeded); read
  // without the lock.
  bool unsaved() const { return unsaved_.load(); }
  // The worker's try to store a change a save could not, on pass `pass`: at the first pass
  // after a failure, then after pauses that double up to kMaxSaveRetryPause passes, so that a
  // full conf folder is not written at, nor every copy rewritten, each second. Nothing changes
  // for a listener by it: it notifies nobody.
  void retry_unsaved(uint64_t pass) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  static constexpr uint64_t kMaxSaveRetryPause = 32;
  // The text of a failed save: "Failed to save the configuration to <path> (error N)", or, for
  // kConfigTooLarge, the limit of a drive's copy.
  static std::string save_failure_text(int rc);

  // ---- lookups and small operations (mutex held)
  // The drive stored as `pd_id` when it has an object, else null.
  std::shared_ptr<ZolvaPhysicalDrive> drive_by_id(int32_t pd_id) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether any group holds a VD (the queue count is then fixed).
  bool any_group_has_vd() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The queue count once `leaving` is gone: the fewest queues of the other present drives.
  uint32_t fewest_queues_without(const ZolvaPhysicalDrive* leaving) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The VD whose device path (vd_dev_path) is `path`, with its group in `owner`; null when none.
  ZolvaVirtualDrive* vd_by_path(const std::string& path, ZolvaDriveGroup** owner) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // `cache` becomes the stripe cache of `vd` (both records and both maps), and is no longer.
  void link_cache(ZolvaVirtualDrive& vd, ZolvaVirtualDrive& cache)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void unlink_cache(ZolvaVirtualDrive& vd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void forget_vd_arrival(VdKey key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    vd_clean_pending_.erase(key);
    vd_write_back_pending_.erase(key);
  }
  // The disk of VD `key` has arrived: whether it is to be cleaned, and whether switched to
  // write-back (each answered true once, for a VD create_vd made).
  bool take_clean_pending(VdKey key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return vd_clean_pending_.erase(key) != 0;
  }
  bool take_write_back_pending(VdKey key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return vd_write_back_pending_.erase(key) != 0;
  }
  // The controllers refused at drive set-up (not bound again on arrival) until removed.
  void refuse_controller(const std::string& nqn) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    refused_controllers_.insert(nqn);
  }
  void forget_refused_controller(const std::string& nqn) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    refused_controllers_.erase(nqn);
  }
  bool is_refused_controller(const std::string& nqn) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return refused_controllers_.count(nqn) != 0;
  }
  // The fewest I/O queues of a present drive (kMaxQueueCount with none): what the GPU kernels
  // use per drive.
  uint32_t min_queue_count() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return min_queue_count_;
  }

  // The groups start-up left out, by DG id, with the reason why.
  const std::map<int32_t, std::string>& left_out_groups() const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return left_out_dgs_;
  }
  // What holds a shutdown back: the first VD, in group and VD order, that is busy or cannot be
  // asked (check_vd), as {group id, VD id}; nothing when every VD is idle.
  struct BusyVd {
    int32_t dg_id = -1;
    uint32_t vd_id = 0;
  };
  std::optional<BusyVd> first_busy_vd() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // After a kick, once the kernels run the layout: every VD as its group's state asks (a VD of
  // a group that is up started, or resumed when it was started; a started VD of a group that is
  // not, stopped).
  void run_vds_as_groups_stand() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // After a kick: the stripe cache of every served VD whose cache is linked, when both run, is
  // set up in front of it again.
  void reattach_stripe_caches() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // ---- the start and the stop, mutex held
  // The start's loading of the stored configuration (raid_array_start.cc):
  // Every drive entry given its drive key (range 0 of the key map), before the drives are built.
  void fill_drive_keys() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The slot `pd` sits in, stored in its entry.
  void store_drive_slot(const ZolvaPhysicalDrive& pd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // `from` becomes the stored configuration; the consistency-check part keeps its object (its
  // manager holds its address since its start) with the values `from` carries.
  void take_stored(zvapi::ZolvaConfig from) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The stored configuration written at once without the drives' copies: 0, or the error.
  int save_store_without_drives() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Every drive's copy checked against the stored configuration (check_metadata: its state and
  // markers as the copy says): the drives found missing, for the caller to light their LEDs.
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> check_drive_copies()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Every drive's entry stored as the start found it, and the slot of each present NVMe PCI
  // drive (a drive moved to another slot is stored with the new one; one that is not up keeps
  // its stored slot).
  void store_started_drives() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Every stored group marked dirty (each member made consistent again from its group).
  void mark_stored_groups_dirty() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A configuration of no UUID: the one UUID the copies of the group members carry is taken,
  // else one is drawn anew (logged either way; saved by the start's save).
  void adopt_config_uuid() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The drives the start built, entered: into pd_map, and each present one's queues into the
  // queue count.
  void enter_started_drives(const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& drives)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Every drive out of pd_map (each is the caller's to let go), the queue count reset.
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> take_all_drives()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The rest of the start and the stop (raid_array_start.cc).
  // A stored group the start has created in the driver, served: its VDs' stored stripe caches
  // (`caches`: cache VD key -> the VD it serves) noted, its entry updated, into dg_map. The
  // caller has its active members attached at the first launch.
  void enter_started_group(const std::shared_ptr<ZolvaDriveGroup>& dg,
                           const std::map<VdKey, ZolvaVirtualDrive*>& caches)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A stored group the start could not serve, listed with the reason.
  void note_left_out_group(int32_t id, const std::string& reason)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The noted stripe caches linked (both records and vd_caches_); a cache VD that is not there
  // is logged and its link dropped.
  void link_stored_caches() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The stop: every stripe cache removed without a flush (a failure logged); every VD and
  // group stopped in the driver, each entry stored (DGF_DIRTY cleared where the group is
  // consistent); then the groups, their links and the spares let go (the GPU thread has
  // ended).
  void remove_stripe_caches() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void stop_groups() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void let_groups_go() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // ---- new drives (raid_array_drives.cc), mutex held unless said otherwise
  // A drive is added in three steps: reserve_drive (mutex held) makes its entry with its id
  // and guid reserved; the drive is built from the entry (no lock needed: the array does not
  // know it yet, so a slow controller holds no call up); commit_drive (mutex held) enters it,
  // checking again what may have changed meanwhile.
  //
  // Reserves `guid` and an id (record.pd_id, or the lowest free one for -1) and makes the
  // drive's entry into `entry` (not stored yet). Refusals: 9 "Device <guid> is being created
  // (duplicated operation)." while another call builds it, 6 "Device <guid> has already been
  // created", 6 "PD<n> already exists", the refusals of a client's uuid (3, and 6 also for
  // one another reservation holds), 8 "Exceed max
  // PD number: 32".
  // 6 "Device <guid> has already been created" when `guid` names a drive of the array, else OK
  // (reserve_drive's own check, for a device that can no longer be identified as a disk).
  Refusal created_already(const std::string& guid) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Refusal reserve_drive(const std::string& guid, uint32_t kind, uint32_t flags, PdAddRecord record,
                        zvapi::PhysicalDriveConfig& entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether a call is building the drive of `guid` (reserved, not yet committed or released):
  // its controller's arrival is that call's, not an unknown controller's.
  bool is_building(const std::string& guid) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return building_guids_.count(guid) != 0;
  }
  // Gives back the reservation of a drive that is not committed (commit_drive gives its own).
  void release_drive(const zvapi::PhysicalDriveConfig& entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The refusal commit_drive gives the built drive itself (the drive of `guid`), found before
  // anything changes: (9) `build_failure` when the build gave one, "Failed to create PD with
  // "<guid>"" for no drive or a missing one, "Failed to prepare PD: too few io queues <n>" when
  // a VD fixes the queue count above the drive's. OK when the drive may be entered.
  Refusal built_drive_refusal(const std::string& guid,
                              const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                              const std::string& build_failure) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The result of commit_drive: the refusal, and the queue count before the drive came in.
  struct DriveCommit {
    Refusal refusal;
    uint32_t min_queue_before = kMaxQueueCount;
  };
  // Enters the drive built from `entry` (its reservation is given back in any case): its
  // entry into the configuration with the drive's state, the drive into pd_map, its queues into
  // the queue count. Refused (9) with `build_failure` when the build gave one, "Failed to create
  // PD with "<guid>"" for no drive or a missing one, "Failed to prepare PD: too few io queues
  // <n>" when a VD fixes the queue count above the drive's; (6) when the guid or the id was
  // taken meanwhile. A refused drive is not kept: the caller drops it.
  DriveCommit commit_drive(const zvapi::PhysicalDriveConfig& entry,
                           const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                           const std::string& build_failure) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes back a committed drive whose save failed: out of pd_map and the configuration, the
  // queue count as it was.
  void uncommit_drive(const std::string& guid, int32_t pd_id, uint32_t min_queue_before)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // ---- replacing a member (raid_array_drives.cc), mutex held
  // A member is replaced in the three steps of a new drive: reserve_replacement marks the old
  // drive (stored as `old_id`) as being replaced and reserves the new device's `guid`, making
  // the new drive's entry into `entry` (at the old drive's id, whatever record.pd_id says: the
  // old entry keeps it until the commit; not stored yet); the new drive is built without the
  // lock; under the lock again release_replacement gives both back, and then either the old
  // drive leaves and the new one is entered (commit_drive), or, when the new drive cannot
  // stand, nothing more happens: the old member stays as it was. Refusals: 9 "PD<n> is being
  // replaced" while another replacement of the old drive runs, 9 "Device <guid> is being
  // created (duplicated operation)." while a call builds the device's drive, 6 "Device <guid>
  // has already been created".
  Refusal reserve_replacement(int32_t old_id, const std::string& guid, uint32_t kind,
                              uint32_t flags, const PdAddRecord& record,
                              zvapi::PhysicalDriveConfig& entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void release_replacement(int32_t old_id, const zvapi::PhysicalDriveConfig& entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether a replacement of the drive stored as `pd_id` runs (reserved, not yet released):
  // what would change that drive waits for it to end.
  bool is_being_replaced(int32_t pd_id) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return replacing_ids_.count(pd_id) != 0;
  }
  // "PD<n> is being replaced" (9).
  static Refusal being_replaced(int32_t pd_id);
  // "Device <guid> is being created (duplicated operation)." (9): a call builds its drive.
  static Refusal being_created(const std::string& guid);

  // A replacement whose new drive failed after the old one left: the old drive (`guid`, `kind`,
  // `flags`, `record` as it was stored) entered again, its entry stored, its object built from
  // it, into pd_map and at `position` of `dg`. Null when its entry cannot be stored or its
  // object not be built (an entry that was stored is kept: the drive returns at the next start).
  std::shared_ptr<ZolvaPhysicalDrive> reenter_replaced_drive(const std::string& guid, uint32_t kind,
                                                             uint32_t flags, PdAddRecord record,
                                                             ZolvaDriveGroup& dg, size_t position)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // ---- deleting drives (raid_array_drives.cc), mutex held
  // The drive stored as `id`, or the refusal of its deletion: 5 "PD<n> not in zolva config",
  // 5 "PD<n> not in physical_drives", 9 "PD<n> is still used by DG<g>".
  Refusal deletable_drive(uint32_t id, std::shared_ptr<ZolvaPhysicalDrive>& pd) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes `pd` (stored as `id`) out of the array: the queue count without it (while no VD fixes
  // it), its hot-spare assignment (the table stored), its entry, pd_map. The drive object itself
  // is the caller's.
  void remove_drive(int32_t id, const std::shared_ptr<ZolvaPhysicalDrive>& pd)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // ---- drive edits and the device events' drive steps (raid_array_drives.cc), mutex held
  // A drive up again (arrived, unlocked, marked good) that is a member of a served group: a
  // resync of the group in progress starts over from its start (pinned there), and the group's
  // entry with its members' is stored. Whether the drive is a member of a served group (when it
  // is not, nothing changes).
  bool restart_member_sync(const ZolvaPhysicalDrive& pd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The marker `marker` set on `pd`, its entry stored. `change` is set_marker's answer (below 0:
  // not in a state for it, and nothing changes; kPdStateBecameActive / kPdStateStoppedActive).
  // A member that became active restarts its group's resync and is reset: `attach` when its
  // queues are to be attached, `detach` when a member stopped being active.
  struct MarkerEdit {
    Refusal refusal;
    int change = 0;
    bool attach = false;
    bool detach = false;
  };
  MarkerEdit edit_marker(const std::shared_ptr<ZolvaPhysicalDrive>& pd, int32_t marker)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // PDF_LOCATING of `pd` set (`on`) or cleared, its entry stored: the flags before, for
  // restore_drive_flags to take the edit back with.
  uint32_t set_drive_locating(ZolvaPhysicalDrive& pd, bool on)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void restore_drive_flags(ZolvaPhysicalDrive& pd, uint32_t flags)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A device event's step on `pd`: its removal (hot_removed) or its arrival (hot_plugged). A
  // removal that succeeds is stored; an arrival is stored by the caller once it knows where the
  // drive goes. Refused (13) with the driver's answer in `rc` (the drive as it was).
  struct DriveStep {
    Refusal refusal;
    ErrnoResult rc = 0;
  };
  DriveStep drive_removed(ZolvaPhysicalDrive& pd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A member the GPU kernels report failed: marked bad, its group's state evaluated, its entry
  // stored. Whether the drive changed (false: it was not in a state to be marked, nothing
  // changes).
  bool drive_failed_by_gpu(ZolvaPhysicalDrive& pd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The start's choice among the configurations the drives' copies offer as newer than the
  // file (each drive's newer_copy): the one of the highest epoch (of equal epochs, the first
  // drive in guid order), with the id of the drive that carries it. Every drive's offer is
  // dropped. Nothing when no drive offers one.
  struct DriveCopy {
    zvapi::ZolvaConfig config;
    int32_t pd_id = -1;
  };
  std::optional<DriveCopy> take_newest_drive_copy() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The worker's SMART pass: every drive reads its health log (check_smart). Whether any drive
  // changed by it (one now taken for removed).
  bool check_drives_smart() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  DriveStep drive_arrived(ZolvaPhysicalDrive& pd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A drive back from missing (arrived, or unlocked by its new key) rejoins: a member of a
  // served group restarts its group's resync (restart_member_sync), else its entry is stored;
  // the change is left open for the kick (open_change). `member`: it is a member of a group,
  // whose queues are to be attached at the next kick.
  struct Rejoin {
    Refusal refusal;
    bool member = false;
  };
  Rejoin rejoin_drive(const ZolvaPhysicalDrive& pd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A missing drive its new key unlocks, taken up as its arrival takes it up: set up again
  // (drive_arrived), its copy checked against the running configuration as the start checks
  // it (a foreign one takes it offline; a newer copy is the start's to take, not a running
  // service's, and is dropped), then rejoined (rejoin_drive). Refused (13) "its set-up failed
  // (<rc>)", or "its set-up refused the controller" when the set-up gave it back.
  Rejoin take_up_unlocked_drive(ZolvaPhysicalDrive& pd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // ---- hot spares (raid_array_drives.cc), mutex held
  // The groups a hot-spare value names: "none" (no longer a spare), "global" (every group), or
  // ids of served groups separated by commas or blanks, each a whole number in C notation (an
  // id that names no served group is logged and left out). Refused (3) "Invalid hotspare
  // value: <value> (...)" when the list names no served group at all.
  struct SpareGroups {
    Refusal refusal;
    bool none = false;
    std::set<int32_t> dgs;  // kGlobalSpareDg alone for "global"
  };
  SpareGroups spare_groups(const std::string& value) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // What a drive stood by for before an edit (assign_spare), to take the edit back with.
  struct SpareBefore {
    bool was_spare = false;
    std::set<int32_t> dgs;
  };
  // `pd` (stored as `guid`) a spare of `groups` (none: not a spare any more); the hot-spare
  // table and the drive's entry stored. A spare given other groups stays a spare throughout.
  SpareBefore assign_spare(const std::shared_ptr<ZolvaPhysicalDrive>& pd, const std::string& guid,
                           const SpareGroups& groups) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The table's assignment of `pd` as it was (the stored configuration is the caller's).
  void restore_spare(const std::shared_ptr<ZolvaPhysicalDrive>& pd, const std::string& guid,
                     const SpareBefore& before) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // The worker's spare takeover: the failed `member` of `dg` replaced with the spare stored as
  // `guid`, which is no longer a spare; the table, the member's and the group's entries stored.
  // Refused: 5 when `guid` names no drive (the spare is passed over), 13 when the group cannot
  // take it (logged; the spare stays one). The spare taken is in `spare`.
  struct SpareTakeover {
    Refusal refusal;
    std::shared_ptr<ZolvaPhysicalDrive> spare;
  };
  SpareTakeover take_over_spare(ZolvaDriveGroup& dg,
                                const std::shared_ptr<ZolvaPhysicalDrive>& member,
                                const std::string& guid) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // The worker's step of the GPU's background report: the group it names advances its init or
  // resync (`sync`), or its rebuilding members theirs; when the operation is at its end, it is
  // finished, the group's state evaluated and the entries stored (`finished`). `seen`: the report
  // names a served group in one of those states (else nothing changes).
  struct BackgroundStep {
    bool seen = false;
    bool sync = false;
    bool finished = false;
  };
  BackgroundStep record_background_progress(const BackgroundReport& report)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The members the GPU thread's set-up lost (each taken out of its queues, missing): each
  // one's entry stored, the change left open for the kick's next evaluation, which marks each
  // stale in its group (it missed what the group wrote since).
  void take_out_lost_members(const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& lost)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Every served group's state evaluated and its entry stored, before a layout change: whether
  // the stored configuration changed.
  bool refresh_group_states() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A replacement's new drive `guid` (committed) entered at `position` of `dg`, the group's
  // entry stored, the change left open (open_change) for the kick that gives the GPU kernels
  // the new member: the drive.
  std::shared_ptr<ZolvaPhysicalDrive> place_replacement(ZolvaDriveGroup& dg, size_t position,
                                                        const std::string& guid)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // ---- creating groups (raid_array_groups.cc), mutex held unless said otherwise
  // The served group `id`, null when there is none (a group start-up left out is not served).
  ZolvaDriveGroup* group(int64_t id) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether a new group has room: refused (8) "Only support four DGs currently" while four
  // groups exist, the groups start-up left out counted (each keeps its id until deleted).
  Refusal group_room() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The drives `pd_ids` names, in its order, for a new group of `mode`. Refusals, in the order
  // they are checked: 3 "PD<n> named more than once", 5 "Failed to get PD<n> guid", 5 "PD<n>
  // not in physical_drives", 9 "Invalid number of PDs for <MODE>: <k>", 9 "PD<n> guid <g> not
  // in valid state: <state>" (a member must be unconfigured good).
  Refusal choose_group_members(int32_t mode, const std::vector<uint32_t>& pd_ids,
                               std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& members) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Zeroes the primary and backup partition tables of every member (a job per drive; no
  // array state): refused (9) "Failed to clean PD GPT" when a write failed.
  static Refusal clean_member_disks(
      const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& members);
  // The members' doorbells mapped for the GPU before the group is made, so that a member the
  // GPU could not reach refuses the create while nothing of it is stored (the GPU thread's
  // set-up would otherwise take the drive out of a group already stored and answered). The
  // members this call mapped are added to `mapped`, for release_gpu_maps when a later step
  // takes the create back. Refused (13) "Failed to map PD<n> for the GPU (<error>)" with this
  // call's mappings released.
  Refusal map_members_for_gpu(const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& members,
                              std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& mapped)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Releases the mappings map_members_for_gpu made (the GPU has not been given them).
  static void release_gpu_maps(const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& mapped);
  // A new group made of `members`: its entry stored, the members bound to it, the group object
  // built and created in the kernel driver, its entry updated. Refused (14) "Failed to create
  // DG<n> in kernel module" with all of it taken back (the members free again, their entries
  // and the group's entry as they were). The group is not served yet: enter_group serves it.
  struct NewGroup {
    Refusal refusal;
    std::shared_ptr<ZolvaDriveGroup> dg;
    zvapi::DriveGroupConfig entry;
  };
  NewGroup create_group(int32_t mode, int32_t init_type,
                        const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& members)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // `dg` served: into dg_map under its id.
  void enter_group(const std::shared_ptr<ZolvaDriveGroup>& dg)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // ---- editing groups (raid_array_group_edit.cc), mutex held
  // The rebuild speed `value` names for `dg` (low, normal or high, in any case): the speed and
  // its name in lower case, or refused: 3 "DriveGroupEdit: invalid speed value: <name>", 9
  // "DriveGroupEdit: rebuild_speed is already <name>".
  struct SpeedChoice {
    Refusal refusal;
    uint32_t speed = 0;
    std::string name;
  };
  static SpeedChoice choose_rebuild_speed(const ZolvaDriveGroup& dg, const std::string& value);
  // `dg` rebuilds at `speed`, stored in its entry; whether the GPU kernels must see it.
  bool store_rebuild_speed(ZolvaDriveGroup& dg, uint32_t speed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The flags an edit of the failed-group attributes makes of `dg`'s: "rescue_mode" with "on"
  // sets DGF_RESCUE, "marker" with "forced_online" clears DGF_INCONSISTENT. Refused: 3
  // "Invalid value: <value>", 9 "DG<n> is not in failed state", 9 (rescue) "DG<n> is already in
  // rescue mode". `done` names the change ("rescue mode on", "forced online").
  struct FlagsChoice {
    Refusal refusal;
    uint32_t flags = 0;
    std::string done;
  };
  static FlagsChoice choose_failed_group_flags(const ZolvaDriveGroup& dg, const std::string& attr,
                                               const std::string& value);
  // `dg` with `flags`, stored in its entry.
  void store_group_flags(ZolvaDriveGroup& dg, uint32_t flags) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The edits taken back after a failed save (the stored configuration is the caller's): the
  // group's rebuild speed, the group's flags, and each drive's flags as they were.
  void restore_rebuild_speed(ZolvaDriveGroup& dg, uint32_t speed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void restore_group_flags(ZolvaDriveGroup& dg, uint32_t flags)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Every member of `dg` with PDF_LOCATING set (`start`) or cleared, its entry stored: the
  // members, in member order, with their flags before.
  std::vector<std::pair<std::shared_ptr<ZolvaPhysicalDrive>, uint32_t>> set_group_locating(
      ZolvaDriveGroup& dg, bool start) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // ---- virtual drives (raid_array_vds.cc), mutex held
  // The stripe cache of `vd` stored as its record stands (after link_cache / unlink_cache).
  void store_vd_cache(const ZolvaVirtualDrive& vd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The VD cache switch. add_vd_cache: `cache` set up in front of `vd` of `dg`, starting clean
  // (whatever the cache disk held means nothing to `vd`), linked and stored; refused (13)
  // "Failed to add stripe cache" with nothing changed. take_back_vd_cache: after a failed save,
  // the cache comes off again (what reached it written back first, else dropped) and is
  // unlinked, not stored. remove_vd_cache: the cache of `vd` (which has one) written back
  // unless `force` and removed, unlinked and stored; refused (13) "Cached data have not been
  // completely flushed: <percent>%" or "Failed to remove stripe cache", the cache kept.
  Refusal add_vd_cache(ZolvaDriveGroup& dg, ZolvaVirtualDrive& vd, ZolvaVirtualDrive& cache)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void take_back_vd_cache(ZolvaVirtualDrive& vd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Refusal remove_vd_cache(ZolvaVirtualDrive& vd, bool force) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The blocks of a new VD of `dg`: every free block (`all_size`), or `size` bytes rounded up
  // to whole stripes. Refused (8): "DG<n>: Exceed max VD number <k>", "DG<n>: No enough size,
  // free = 0", "DG<n>: No enough size, free = <bytes>, need = <size>".
  static Refusal vd_blocks(const ZolvaDriveGroup& dg, bool all_size, uint64_t size,
                           uint64_t& blocks);
  // A new VD of `blocks` in `dg`: its entry stored, its record made and started in the kernel
  // driver, its disk switched to write-back on arrival (and its partition layout deleted
  // unless `force_clean`). Refused 13 with no text when the record cannot be made, 14 "Failed
  // to create DG<n>/VD<m> in kernel module" when the driver does not present it; nothing of it
  // is kept then.
  struct NewVd {
    Refusal refusal;
    zvapi::VirtualDriveConfig entry;
  };
  NewVd create_vd(ZolvaDriveGroup& dg, uint64_t blocks, bool force_clean)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes back a new VD whose save failed: out of the driver and the group, its arrival
  // forgotten (the stored configuration is the caller's).
  void take_back_vd(ZolvaDriveGroup& dg, uint32_t vd_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Deletes VD `vd_id` of `dg`: its stripe cache dropped, its disk offline, stopped in the
  // driver, its entry and record gone. Refusals, in the order checked: 5 "VD<n> not found in
  // DG<g>", 9 "DG<g>/VD<n> is a cache VD for DG<h>/VD<m>", 9 "Need to delete from last VD<k>",
  // 9 "VD<n> is busy" (not checked with `force`), 14 "Failed to destroy DG<g>/VD<n> in kernel
  // module" (the driver keeps it: the VD stays as it was, its disk and cache back in service).
  Refusal delete_vd(ZolvaDriveGroup& dg, uint32_t vd_id, bool force)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether `dg_id` names a group that start-up left out (its entry stored, no group object).
  bool is_left_out_group(int64_t dg_id) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Deletes VD `vd_id` of the left-out group `dg_id` from the configuration (nothing of it is
  // in the driver or the system). Refusals as delete_vd's, in the same order, from the stored
  // entries: 5 not found, 9 a cache VD of another VD, 9 not the last VD; never busy.
  Refusal delete_left_out_vd(int32_t dg_id, uint32_t vd_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // ---- deleting groups (raid_array_groups.cc), mutex held
  // What a deletion of the groups `ids` finds, each id once in request order: the served groups
  // to delete, the groups start-up left out (only their entries go), and the refusals by id:
  // 5 "DG<n> not found", 9 "DG<n> still has <k>VD(s)".
  struct GroupDeletion {
    std::vector<std::shared_ptr<ZolvaDriveGroup>> doomed;
    std::vector<int32_t> left_out;
    std::vector<std::pair<uint32_t, Refusal>> refused;
  };
  GroupDeletion sort_group_deletion(const std::vector<uint32_t>& ids) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Every served group's members flush their volatile write caches (flush_vwc, the kick's
  // step once the kernels run the layout); a group's failure is its own to log.
  void flush_group_caches() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // `dg` out of the layout and no longer served (a deletion's first step: the driver is asked to
  // let it go once the kernels run without it); enter_group serves it again when it keeps it.
  void withdraw_group(const std::shared_ptr<ZolvaDriveGroup>& dg)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A left-out group forgotten: its drives free again (their entries updated), its spares (the
  // table stored) and its entry gone. sort_group_deletion hands over only a group whose entry holds
  // no VD.
  void forget_left_out_group(int32_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The traces of `dg`, which the driver has let go: its spares (the table stored), the group
  // object's own teardown (delete_dg), its former members' entries, its entry.
  void forget_deleted_group(const std::shared_ptr<ZolvaDriveGroup>& dg)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

 private:
  // The array's one lock (see mutex()).
  mutable Mutex mutex_;
  // Stripe caches (non-owning; the VD records belong to their drive groups): cache VD key ->
  // the VD it serves, and served VD key -> its cache VD.
  std::map<VdKey, ZolvaVirtualDrive*> cache_users_ ABSL_GUARDED_BY(mutex_);
  std::map<VdKey, ZolvaVirtualDrive*> vd_caches_ ABSL_GUARDED_BY(mutex_);
  // The groups start-up left out, by DG id, with the reason. Each stays listed (DGS_OFFLINE,
  // its members PDS_OFFLINE) from its stored entry, which is kept as it is until
  // DriveGroupDelete removes it; cleared by the stop.
  std::map<int32_t, std::string> left_out_dgs_ ABSL_GUARDED_BY(mutex_);
  // The fewest I/O queues of a drive: what the GPU kernels use per drive.
  uint32_t min_queue_count_ ABSL_GUARDED_BY(mutex_) = kMaxQueueCount;
  // New VDs whose disk is to be cleaned / switched to write-back when it arrives
  // (create_vd sets, the disk's arrival clears after use; the VD's deletion clears
  // both with forget_vd_arrival).
  std::set<VdKey> vd_clean_pending_ ABSL_GUARDED_BY(mutex_);
  std::set<VdKey> vd_write_back_pending_ ABSL_GUARDED_BY(mutex_);
  // NQNs of controllers refused at drive set-up and unbound again; not rebound on arrival until
  // the controller has been removed.
  std::set<std::string> refused_controllers_ ABSL_GUARDED_BY(mutex_);
  // Guids, ids and uuids reserved by reserve_drive and not yet committed or released (mutex).
  std::set<std::string> building_guids_ ABSL_GUARDED_BY(mutex_);
  std::set<int32_t> building_ids_ ABSL_GUARDED_BY(mutex_);
  std::set<uint64_t> building_uuids_ ABSL_GUARDED_BY(mutex_);
  // Ids of the drives being replaced (reserve_replacement to release_replacement).
  std::set<int32_t> replacing_ids_ ABSL_GUARDED_BY(mutex_);
  // The handles drives and groups are built with (see handles()).
  RaidContext context_ ABSL_GUARDED_BY(mutex_);
  // Owns the stored configuration; `store_` is its fixed address, whose contents `mutex` guards.
  std::shared_ptr<ZolvaConfig> config_;
  ZolvaConfig* const store_ ABSL_PT_GUARDED_BY(mutex_);
  PdMap pd_map_ ABSL_GUARDED_BY(mutex_);
  DgMap dg_map_ ABSL_GUARDED_BY(mutex_);
  HotspareTable hotspares_ ABSL_GUARDED_BY(mutex_);  // loaded by the start
  // A change left open for the kick to end (open_change).
  bool change_open_ ABSL_GUARDED_BY(mutex_) = false;
  // Set while a change is unsaved (the worker saves again while it is set).
  std::atomic<bool> unsaved_{false};
  // retry_unsaved's schedule: the first pass it may try on, and the pause after a failed try
  // (passes). Both start over when a save succeeds.
  uint64_t save_retry_pass_ ABSL_GUARDED_BY(mutex_) = 0;
  uint64_t save_retry_pause_ ABSL_GUARDED_BY(mutex_) = 1;
  // The result of the last save (end_open_or_report answers a kick's save with it).
  int last_save_rc_ ABSL_GUARDED_BY(mutex_) = 0;

  friend struct RaidArrayTestAccess;  // the unit test's set-up
};

}  // namespace zolva
