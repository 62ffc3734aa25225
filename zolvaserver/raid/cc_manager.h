// CCManager: the process-wide manager of consistency checks (CC). It keeps the schedule (mode
// and base time), the policy and the groups excluded from scheduled checks, starts a task on
// request or when the schedule is due, runs the task's sub-tasks one group after the other,
// takes over the GPU's progress and its list of inconsistencies, records the events, and keeps
// all of it in the configuration's `cc_conf` (changed together with the manager's fields).
//
// Lock: every operation runs under the service-wide mutex (management calls, worker thread);
// only GetInstance serialises itself, on the single-instance lock.
//
// The process-wide instance (GetInstance, reset_instance) belongs to the service start, which
// makes it with the handles it has: both are defined in zolvaserver/service
// (cc_manager_instance.cc), and nothing of the RAID core calls them; the core uses the manager
// it is given (RaidContext::cc_manager).
//
// Units: positions are 512-byte sectors of one member; epochs are seconds since 1970; the
// schedule is evaluated in the local time zone of the system.
//
// The drive groups and the GPU event list are reached through two small ports (CcGroups,
// CcEventSource) so that the task logic does not depend on how they are held; the overloads
// taking the service's drive-group map and the GPUDevice wrap them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/const_map_view.h"
#include "zolvaserver/raid/drive_group.h"

namespace zolva {

class GPUDevice;
class IPCPage;
class ResourceUpdateNotifier;
class ZolvaConfig;
class ZolvaEventDB;

// The service's drive groups by id, as the array's readers see them (RaidArray::dg_view()).
using CcDgMap = ConstMapView<int32_t, ZolvaDriveGroup>;

// What the manager reads of one drive group.
struct CcGroupInfo {
  int32_t mode = 0;   // DriveGroupMode
  int32_t state = 0;  // DriveGroupState
  uint64_t sync_total_sects = 0;
  int32_t data_pd_count = 0;
  uint64_t uuid = 0;  // the group's identity: a sub-task keeps the one of the group it checks
};
// The virtual drive that holds a group block.
struct CcVdHit {
  uint32_t vd_id = 0;
  uint64_t block_offset = 0;  // 4096-byte blocks
};

class CcGroups {
 public:
  virtual ~CcGroups() = default;
  virtual std::vector<int32_t> ids() const = 0;               // ascending
  virtual bool info(int32_t id, CcGroupInfo& out) const = 0;  // false: no such group
  // ZolvaDriveGroup::find_vd_by_block; false when no VD holds the block (or no group).
  virtual bool find_vd_by_block(int32_t id, uint64_t block, CcVdHit& out) const = 0;
};

// CcGroups over the service's groups (their map must outlive this).
class DgMapCcGroups final : public CcGroups {
 public:
  explicit DgMapCcGroups(const CcDgMap& map) : map_(map) {}
  std::vector<int32_t> ids() const override;
  bool info(int32_t id, CcGroupInfo& out) const override;
  bool find_vd_by_block(int32_t id, uint64_t block, CcVdHit& out) const override;

 private:
  const CcDgMap map_;
};

// The device's consistency-check event list (GPUDevice::fetch_event_list/clear_event_list).
// Each entry: bits 0..55 a block (RAID5/6: a stripe) number of the group, bits 56..63 the
// kind, 1 = inconsistency found (not repaired), other = fixed.
class CcEventSource {
 public:
  virtual ~CcEventSource() = default;
  virtual ErrnoResult fetch_event_list(uint32_t& count, const uint64_t*& events) = 0;
  virtual ErrnoResult clear_event_list(uint32_t count) = 0;
};

class GpuCcEventSource final : public CcEventSource {
 public:
  explicit GpuCcEventSource(GPUDevice* gpu) : gpu_(gpu) {}  // null: every fetch fails (-5)
  ErrnoResult fetch_event_list(uint32_t& count, const uint64_t*& events) override;
  ErrnoResult clear_event_list(uint32_t count) override;

 private:
  GPUDevice* gpu_;
};

inline constexpr uint32_t kCcMaxErrors = 64;  // more aborts the sub-task (20022)

class CCManager {
 public:
  using Clock = std::function<int64_t()>;  // seconds since 1970
  using EventRecorder =
      std::function<void(uint64_t code, const std::map<std::string, std::string>& keys)>;

  // The process-wide instance, created on first use under the single-instance lock from
  // `config` (the process-wide configuration; its cc_conf is created empty when absent), with
  // `notifier` and `events`; its reset is registered on the process ShutdownCleaner. Once it
  // exists, the arguments are not looked at. Null (error log) when there is no configuration.
  // Defined by the service (see above).
  static std::shared_ptr<CCManager> GetInstance(std::shared_ptr<ZolvaConfig> config,
                                                std::shared_ptr<ResourceUpdateNotifier> notifier,
                                                std::shared_ptr<ZolvaEventDB> events);
  static void reset_instance();

  // Copies the settings and the stored task from `cc_conf` (not owned; `config_owner` keeps
  // what holds it alive). A policy of CCP_NONE becomes CCP_STOP_ON_ERROR here and in cc_conf.
  // Null `notifier`: progress reaches no listener. Null `events`: the default recorder
  // records nothing.
  CCManager(zvapi::CCConfig* cc_conf, std::shared_ptr<ResourceUpdateNotifier> notifier,
            std::shared_ptr<ZolvaEventDB> events = nullptr,
            std::shared_ptr<const void> config_owner = nullptr);

  // The next scheduled start (0 when the mode schedules nothing, -1 for an unknown mode).
  int64_t next_schedule_time() const;
  int64_t next_schedule_time(int64_t now) const;

  bool dg_cc_error(int32_t dg_id) const;  // false when never set
  void set_dg_cc_error(int32_t dg_id);
  void clear_dg_cc_error(int32_t dg_id);

  // Each changes the manager and cc_conf together; values are taken unchecked.
  void set_excluded_dgs(const std::set<int32_t>& ids);
  void set_policy(uint32_t policy);
  void set_schedule_mode(uint32_t mode, int64_t base_epoch);

  // Starts a task over `ids` (empty: every group not excluded) with `policy` (CCP_NONE: the
  // manager's). 0 started, -16 a task is running, -2 no group to check.
  ErrnoResult schedule_task(const std::set<int32_t>& ids, uint32_t policy, const CcDgMap& dgs);
  ErrnoResult schedule_task(const std::set<int32_t>& ids, uint32_t policy, const CcGroups& dgs);
  // Stops the running task: its started sub-task ends aborted (20011), the sub-task list is
  // emptied. 0, or -2 when no task runs.
  ErrnoResult stop_task();
  // Copies the task into cc_conf's cur_task (shutdown).
  void save_task();

  // The worker thread's periodic step: takes the GPU's findings and progress, moves the task
  // on, or starts a scheduled task. True when the task or the configuration changed (the
  // caller saves and notifies). `gpu` may be null (the findings are then not taken).
  bool update_progress(const CcDgMap& dgs, const IPCPage& page, GPUDevice* gpu);
  bool update_progress(const CcGroups& dgs, const IPCPage& page, CcEventSource& events);

  // What the layout record of group `dg_id` in state `dg_state` shows of the running check.
  DgCcCheck dg_cc_check(int32_t dg_id, int32_t dg_state) const;

  uint32_t schedule_mode() const { return schedule_mode_; }
  int64_t base_epoch() const { return base_epoch_; }
  uint32_t policy() const { return policy_; }
  const std::set<int32_t>& excluded_dgs() const { return excluded_dgs_; }
  const zvapi::CCTask& task() const { return task_; }
  bool running() const { return task_.running(); }

  // Test seams: the clock and where events go (default: time() and the event store given).
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  void set_event_recorder(EventRecorder recorder) { record_ = std::move(recorder); }

 private:
  int64_t now() const { return clock_(); }
  void record(uint64_t code, const std::map<std::string, std::string>& keys) const;
  bool build_sub_tasks(const std::set<int32_t>& ids, const CcGroups& dgs);
  void start_task(uint32_t policy);
  bool schedule_due(int64_t now) const;
  // Takes the findings of the running sub-task; true when they ended it.
  bool fetch_dg_events(const CcGroups& dgs, const IPCPage& page, CcEventSource& events);
  void start_next_sub_task(const CcGroups& dgs);
  void end_sub_task(bool aborted, zvapi::CCSubTask& sub, uint64_t code,
                    const std::map<std::string, std::string>& keys = {});
  // Ends the running sub-task aborted (marking its group in error when asked) and goes on.
  void abort_running(const CcGroups& dgs, uint64_t code,
                     const std::map<std::string, std::string>& keys = {}, bool mark_error = false);

  zvapi::CCConfig* cc_conf_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  uint32_t schedule_mode_ = 0;
  int64_t base_epoch_ = 0;
  uint32_t policy_ = 0;
  std::set<int32_t> excluded_dgs_;
  zvapi::CCTask task_;

  std::shared_ptr<const void> config_owner_;
  // Minute (epoch / 60) of the last scheduled start: a schedule starts at most once per due
  // minute, also when the check it started ends within that minute.
  int64_t last_scheduled_minute_ = -1;
  Clock clock_;
  EventRecorder record_;
};

}  // namespace zolva
