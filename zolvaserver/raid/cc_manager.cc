/*
 * Runs checks over RAID groups, one group at a time: a task, started by request or by the
 * schedule, holds a list of sub-tasks, and cur_idx names the current one. update_progress is the
 * step that moves it on: with no task running it asks whether the schedule is due, otherwise it
 * takes the device's event list, confirms that the group can still be checked, and reads the
 * position from the page. task_ is the working copy; save_task writes it to the configuration when
 * a task starts, moves on or ends, so positions in between live in task_ alone.
 */
#include "zolvaserver/raid/cc_manager.h"

#include <spdlog/spdlog.h>

#include <ctime>

#include "zolvaapiv2.pb.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/raid_level.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/ipc_page.h"
#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/platform/error_domain.h"

namespace zolva {

namespace {

// Event codes of the checks.
constexpr uint64_t kEvAbortedManually = 20011;   // qv.raid.dg.cc_aborted_manually
constexpr uint64_t kEvAbortedDeletion = 20012;   // qv.raid.dg.cc_aborted_dg_deletion
constexpr uint64_t kEvAbortedInactive = 20014;   // qv.raid.dg.cc_aborted_dg_inactive
constexpr uint64_t kEvAbortedStop = 20021;       // qv.raid.dg.cc_aborted_stop_on_error
constexpr uint64_t kEvAbortedInconsist = 20022;  // qv.raid.dg.cc_aborted_inconsist
constexpr uint64_t kEvStart = 20027;             // qv.raid.dg.1_2_x_cc_start
constexpr uint64_t kEvDgFixed = 20028;           // qv.raid.dg.1_2_x_inconsist_fixed
constexpr uint64_t kEvDgFound = 20029;           // qv.raid.dg.1_2_x_inconsist_found
constexpr uint64_t kEvCompleted = 20030;         // qv.raid.dg.1_2_x_cc_completed
constexpr uint64_t kEvVdFixed = 30006;           // qv.raid.vd.1_2_x_inconsist_fixed
constexpr uint64_t kEvVdFound = 30007;           // qv.raid.vd.1_2_x_inconsist_found

// An event entry carries the block number in its low 56 bits and the kind in the top byte:
// 0x0100000000000005 is block 5, found. Another kind is recorded as fixed.
constexpr uint64_t kEntryBlockMask = (1ull << 56) - 1;
constexpr uint64_t kEntryFound = 1;

// A group in another state is not checked: its sub-task is aborted as inactive, and dg_cc_check
// reports no check for it.
bool checkable_state(int32_t state) {
  return state == zvapi::DGS_OPTIMAL || state == zvapi::DGS_PARTIALLY_DEGRADED;
}

std::tm local_tm(int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::map<std::string, std::string> dg_keys(uint32_t dg_id) {
  return {{"dg_id", std::to_string(dg_id)}};
}

}  // namespace

// ---------------------------------------------------------------- GPU port

ErrnoResult GpuCcEventSource::fetch_event_list(uint32_t& count, const uint64_t*& events) {
  // Without a device the fetch fails, so fetch_dg_events takes no entries and leaves the waiting
  // mark set.
  if (!gpu_) return -kEio;
  return gpu_->fetch_event_list(count, events);
}

ErrnoResult GpuCcEventSource::clear_event_list(uint32_t count) {
  if (!gpu_) return -kEio;
  return gpu_->clear_event_list(count);
}

// ---------------------------------------------------------------- construction, settings

CCManager::CCManager(zvapi::CCConfig* cc_conf, std::shared_ptr<ResourceUpdateNotifier> notifier,
                     std::shared_ptr<ZolvaEventDB> events, std::shared_ptr<const void> config_owner)
    : cc_conf_(cc_conf), notifier_(std::move(notifier)), config_owner_(std::move(config_owner)) {
  schedule_mode_ = static_cast<uint32_t>(cc_conf_->schedule_mode());
  base_epoch_ = static_cast<int64_t>(cc_conf_->base_epoch());
  policy_ = static_cast<uint32_t>(cc_conf_->policy());
  for (uint32_t id : cc_conf_->excluded_dgs()) excluded_dgs_.insert(static_cast<int32_t>(id));
  task_ = cc_conf_->cur_task();
  // CCP_NONE in a request means "use the configured policy", so the configured one must be a real
  // policy. The replacement is written back to keep both copies equal.
  if (policy_ == zvapi::CCP_NONE) {
    policy_ = zvapi::CCP_STOP_ON_ERROR;
    cc_conf_->set_policy(zvapi::CCP_STOP_ON_ERROR);
  }
  // Remembers the minute in which the stored task started, so that a restart within that same
  // minute does not start the schedule a second time.
  if (task_.started_epoch() > 0) last_scheduled_minute_ = task_.started_epoch() / 60;
  clock_ = [] { return static_cast<int64_t>(std::time(nullptr)); };
  record_ = [events = std::move(events)](uint64_t code,
                                         const std::map<std::string, std::string>& keys) {
    if (events) events->add_event(code, keys);
  };
  spdlog::debug("CCManager initialized");
}

void CCManager::record(uint64_t code, const std::map<std::string, std::string>& keys) const {
  if (record_) record_(code, keys);
}

// A group without an entry has no error. Clearing stores false and keeps the entry, so the value
// has to be looked at as well as the key.
bool CCManager::dg_cc_error(int32_t dg_id) const {
  const auto& m = cc_conf_->dg_cc_error();
  auto it = m.find(static_cast<uint32_t>(dg_id));
  return it != m.end() && it->second;
}

void CCManager::set_dg_cc_error(int32_t dg_id) {
  (*cc_conf_->mutable_dg_cc_error())[static_cast<uint32_t>(dg_id)] = true;
}

void CCManager::clear_dg_cc_error(int32_t dg_id) {
  (*cc_conf_->mutable_dg_cc_error())[static_cast<uint32_t>(dg_id)] = false;
}

// Takes effect when the next task without named groups is built; the sub-tasks of a running task
// stay as they are.
void CCManager::set_excluded_dgs(const std::set<int32_t>& ids) {
  excluded_dgs_ = ids;
  cc_conf_->clear_excluded_dgs();
  for (int32_t id : excluded_dgs_) cc_conf_->add_excluded_dgs(static_cast<uint32_t>(id));
}

// A running task keeps the policy it was started with in task_; the new one serves later tasks
// that name none.
void CCManager::set_policy(uint32_t policy) {
  policy_ = policy;
  cc_conf_->set_policy(static_cast<zvapi::CCPolicy>(policy));
}

void CCManager::set_schedule_mode(uint32_t mode, int64_t base_epoch) {
  schedule_mode_ = mode;
  base_epoch_ = base_epoch;
  cc_conf_->set_schedule_mode(static_cast<zvapi::CCScheduleMode>(mode));
  cc_conf_->set_base_epoch(static_cast<uint64_t>(base_epoch));
}

void CCManager::save_task() {
  *cc_conf_->mutable_cur_task() = task_;
}

// Tells whether this group is the one being checked now. A group still waiting in the list, or one
// whose state rules out a check, gets the default result, even while the task runs.
DgCcCheck CCManager::dg_cc_check(int32_t dg_id, int32_t dg_state) const {
  DgCcCheck cc;
  if (!task_.running() || task_.cur_idx() >= static_cast<uint32_t>(task_.sub_tasks_size()))
    return cc;
  const zvapi::CCSubTask& sub = task_.sub_tasks(static_cast<int>(task_.cur_idx()));
  if (static_cast<int32_t>(sub.dg_id()) != dg_id || !checkable_state(dg_state)) return cc;
  cc.checking = true;
  cc.policy = static_cast<uint32_t>(task_.policy());
  cc.cur_pos = sub.cur_pos();
  return cc;
}

// ---------------------------------------------------------------- schedule

int64_t CCManager::next_schedule_time() const {
  return next_schedule_time(now());
}

// Returns 0 when the mode has no next time (off or continuous), the base time itself while that is
// still ahead, and a negative error for an unknown mode. The cases below may push fields out of
// range, such as day 34 or month 12; mktime carries them over at the end.
int64_t CCManager::next_schedule_time(int64_t now) const {
  if (schedule_mode_ == zvapi::CCS_OFF || schedule_mode_ == zvapi::CCS_CONTINUOUSLY) return 0;
  if (now < base_epoch_) return base_epoch_;
  const std::tm n = local_tm(now);
  const std::tm b = local_tm(base_epoch_);
  std::tm c = n;
  c.tm_sec = 0;
  c.tm_min = 0;
  switch (schedule_mode_) {
    case zvapi::CCS_HOURLY:
      c.tm_hour += 1;
      break;
    case zvapi::CCS_DAILY:
      if (n.tm_hour >= b.tm_hour) c.tm_mday += 1;
      c.tm_hour = b.tm_hour;
      break;
    case zvapi::CCS_WEEKLY: {
      // Days run from Sunday as 0. With the base on Tuesday (2) and now on Friday (5), d is 3 and
      // 4 days are added; with the base on Wednesday (3) and now on Monday (1), d is -2 and 2 days
      // are added. On the same weekday, an hour that has been reached means next week.
      int d = n.tm_wday - b.tm_wday;
      if (d > 0)
        c.tm_mday += 7 - d;
      else if (d < 0)
        c.tm_mday += -d;
      else if (n.tm_hour >= b.tm_hour)
        c.tm_mday += 7;
      c.tm_hour = b.tm_hour;
      break;
    }
    case zvapi::CCS_MONTHLY: {
      if (n.tm_mday > b.tm_mday || (n.tm_mday == b.tm_mday && n.tm_hour >= b.tm_hour))
        c.tm_mon += 1;
      c.tm_mday = b.tm_mday;
      c.tm_hour = b.tm_hour;
      // Works on a copy because mktime rewrites its argument. For base day 31, and now past it in
      // January, the candidate is February 31, which becomes a day in early March; the mismatch
      // moves the month on to March 31. One extra month is enough, since no two months in a row
      // lack the same day.
      std::tm probe = c;
      probe.tm_isdst = -1;
      std::mktime(&probe);
      // The month lacks that day: the conversion rolled over into the next month.
      if (probe.tm_mday != b.tm_mday) c.tm_mon += 1;
      break;
    }
    default:
      return -kEperm;
  }
  // Let the conversion settle daylight saving for the target time itself, so the reported
  // time is the wall-clock time at which the schedule is due.
  c.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&c));
}

// True only while the local clock is within the matching minute, so update_progress has to run at
// least once a minute for a start not to be passed over. Continuous mode is due at once, but still
// starts at most one task per minute.
bool CCManager::schedule_due(int64_t now) const {
  if (now < base_epoch_ || schedule_mode_ == zvapi::CCS_OFF) return false;
  if (now / 60 == last_scheduled_minute_) return false;  // this minute already started one
  const std::tm n = local_tm(now);
  const std::tm b = local_tm(base_epoch_);
  switch (schedule_mode_) {
    case zvapi::CCS_CONTINUOUSLY:
      return true;
    case zvapi::CCS_HOURLY:
      return n.tm_min == b.tm_min;
    case zvapi::CCS_DAILY:
      return n.tm_min == b.tm_min && n.tm_hour == b.tm_hour;
    case zvapi::CCS_WEEKLY:
      return n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_wday == b.tm_wday;
    case zvapi::CCS_MONTHLY:
      return n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_mday == b.tm_mday;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- tasks

bool CCManager::build_sub_tasks(const std::set<int32_t>& ids, const CcGroups& dgs) {
  google::protobuf::RepeatedPtrField<zvapi::CCSubTask> subs;
  for (int32_t id : dgs.ids()) {
    CcGroupInfo g;
    if (!dgs.info(id, g)) continue;
    // Without redundancy there is nothing to compare the data with. A mode that raid_level does
    // not know is not filtered out here.
    if (const RaidLevel* level = raid_level(g.mode); level && level->redundancy == 0) {
      spdlog::debug("DG{}: CC cannot run on RAID0", id);
    } else if (!ids.empty() && !ids.count(id)) {
      spdlog::debug("DG{}: not included in manual CC", id);
    } else if (ids.empty() && excluded_dgs_.count(id)) {
      spdlog::debug("DG{}: excluded from CC", id);
    } else {
      zvapi::CCSubTask* sub = subs.Add();
      sub->set_dg_id(static_cast<uint32_t>(id));
      sub->set_cur_pos(0);
      sub->set_end_pos(g.sync_total_sects);
      // A group deleted and made again under the same id is another group: the sub-task
      // names the one it checks.
      sub->set_dg_uuid(g.uuid);
    }
  }
  // The list is emptied first: a request that finds no group leaves no sub-task behind (the
  // rest of the last task stays as it was).
  task_.mutable_sub_tasks()->Swap(&subs);
  return task_.sub_tasks_size() > 0;
}

// Needs at least one sub-task, since it takes the first without looking; both callers go through
// build_sub_tasks beforehand. The state of the first group is not tested here: the next
// update_progress aborts the sub-task if the group cannot be checked.
void CCManager::start_task(uint32_t policy) {
  spdlog::info("Scheduling new CC task");
  const int64_t t = now();
  task_.set_running(true);
  task_.set_started_epoch(t);
  task_.set_end_epoch(0);
  task_.set_policy(static_cast<zvapi::CCPolicy>(policy));
  task_.set_cur_idx(0);
  zvapi::CCSubTask* first = task_.mutable_sub_tasks(0);
  first->set_started_epoch(t);
  save_task();
  record(kEvStart, dg_keys(first->dg_id()));
}

ErrnoResult CCManager::schedule_task(const std::set<int32_t>& ids, uint32_t policy,
                                     const CcDgMap& dgs) {
  return schedule_task(ids, policy, DgMapCcGroups(dgs));
}

ErrnoResult CCManager::schedule_task(const std::set<int32_t>& ids, uint32_t policy,
                                     const CcGroups& dgs) {
  // Tested before build_sub_tasks, which would otherwise replace the list under the running task.
  if (task_.running()) return -kEbusy;
  if (policy == zvapi::CCP_NONE) policy = policy_;
  if (!build_sub_tasks(ids, dgs)) return -kEnoent;
  start_task(policy);
  return 0;
}

ErrnoResult CCManager::stop_task() {
  if (!task_.running()) return -kEnoent;
  task_.set_running(false);
  for (zvapi::CCSubTask& sub : *task_.mutable_sub_tasks()) {
    // Only the sub-task in progress is ended as aborted. With A finished, B running and C waiting,
    // B alone gets the event: A has an end time already and C has no start time.
    if (sub.started_epoch() != 0 && sub.end_epoch() == 0)
      end_sub_task(true, sub, kEvAbortedManually);
  }
  task_.clear_sub_tasks();
  task_.set_end_epoch(now());
  save_task();
  return 0;
}

// Changes task_ without saving it; the callers get it saved afterwards, through
// start_next_sub_task or directly in stop_task. Empty keys stand for the group id alone.
void CCManager::end_sub_task(bool aborted, zvapi::CCSubTask& sub, uint64_t code,
                             const std::map<std::string, std::string>& keys) {
  sub.set_end_epoch(now());
  sub.set_aborted(aborted);
  record(code, keys.empty() ? dg_keys(sub.dg_id()) : keys);
}

// Moves to the next group that can be checked and ends the unsuitable ones on the way. If sub-task
// 1 names a deleted group and 2 an optimal one, the events are start 1, aborted 1, start 2, and
// cur_idx becomes 2. The start is recorded before the tests so that an abort event follows a start
// event here too.
void CCManager::start_next_sub_task(const CcGroups& dgs) {
  for (uint32_t i = task_.cur_idx() + 1; i < static_cast<uint32_t>(task_.sub_tasks_size()); ++i) {
    zvapi::CCSubTask& sub = *task_.mutable_sub_tasks(static_cast<int>(i));
    const int32_t id = static_cast<int32_t>(sub.dg_id());
    sub.set_started_epoch(now());
    record(kEvStart, dg_keys(sub.dg_id()));
    CcGroupInfo g;
    if (!dgs.info(id, g)) {
      end_sub_task(true, sub, kEvAbortedDeletion);
      continue;
    }
    if (checkable_state(g.state)) {
      task_.set_running(true);
      task_.set_cur_idx(i);
      save_task();
      return;
    }
    end_sub_task(true, sub, kEvAbortedInactive,
                 {{"dg_id", std::to_string(id)}, {"dg_st", dg_state_to_string(g.state)}});
  }
  // No later sub-task can run, so the whole task ends. The sub-tasks stay in the list with their
  // results, unlike after stop_task, which clears them.
  task_.set_running(false);
  task_.set_end_epoch(now());
  save_task();
  spdlog::info("CC task finished");
}

// Ends the current sub-task and goes on with the next group; the task as a whole is not stopped.
// The error flag set by mark_error stays until update_progress sees a check of that group
// complete.
void CCManager::abort_running(const CcGroups& dgs, uint64_t code,
                              const std::map<std::string, std::string>& keys, bool mark_error) {
  zvapi::CCSubTask& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
  end_sub_task(true, sub, code, keys);
  if (mark_error) set_dg_cc_error(static_cast<int32_t>(sub.dg_id()));
  start_next_sub_task(dgs);
}

// Returns true if the entries ended the sub-task. cur_idx has then moved or the task is over, so
// the caller must not go on with this step. cur_idx has to be within the list on entry, which
// update_progress makes sure of.
bool CCManager::fetch_dg_events(const CcGroups& dgs, const IPCPage& page, CcEventSource& events) {
  if (!task_.running()) return false;
  const int16_t page_dg = page.load<int16_t>(ipc::kOpDg);
  zvapi::CCSubTask& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
  // The page can describe another group's work or none (negative); its entries must not be counted
  // against this sub-task.
  if (page_dg < 0 || static_cast<uint32_t>(page_dg) != sub.dg_id()) return false;
  if (page.load<uint16_t>(ipc::kCcEventsWaiting) == 0) return false;
  CcGroupInfo g;
  if (!dgs.info(page_dg, g)) return false;

  uint32_t count = 0;
  const uint64_t* list = nullptr;
  if (events.fetch_event_list(count, list) != 0 || (count > 0 && !list)) {
    spdlog::error("DG{}: Failed to fetch event list", page_dg);
    return false;  // the mark stays set: the next step tries again
  }
  const std::string dg_text = std::to_string(page_dg);
  const RaidLevel* level = raid_level(g.mode);
  // For an unknown mode or another layout, the entries below give no event, but they still count
  // as errors and can still end the sub-task.
  const RaidLayout layout = level ? level->layout : RaidLayout::kStriped;
  const bool striped = level && layout == RaidLayout::kParity;
  const bool mirrored =
      level && (layout == RaidLayout::kMirrored || layout == RaidLayout::kStripedMirrors);
  bool last_found = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t block = list[i] & kEntryBlockMask;
    const bool found = (list[i] >> 56) == kEntryFound;
    last_found = found;
    if (!striped && !mirrored) continue;
    // The range of group blocks the entry names: one block, or one stripe of d data blocks.
    const uint64_t d = striped && g.data_pd_count > 0 ? static_cast<uint64_t>(g.data_pd_count) : 1;
    const uint64_t first = block * d;
    const uint64_t last = first + d - 1;
    auto range = [striped](uint64_t s, uint64_t e) {
      return striped ? std::to_string(s) + "-" + std::to_string(e) : std::to_string(s);
    };
    std::map<std::string, std::string> keys = {{"dg_id", dg_text},
                                               {"dg_offset", range(first, last)}};
    CcVdHit vd;
    if (dgs.find_vd_by_block(page_dg, first, vd)) {
      keys["vd_id"] = std::to_string(vd.vd_id);
      // Offsets are given relative to the start of the virtual drive: if it begins at group block
      // 32, the stripe 40-43 is reported as "8-11".
      keys["vd_offset"] = range(first - vd.block_offset, last - vd.block_offset);
      record(found ? kEvVdFound : kEvVdFixed, keys);
    } else {
      record(found ? kEvDgFound : kEvDgFixed, keys);
    }
  }
  // Found and fixed entries count alike, and the sum grows over all fetches of this sub-task.
  sub.set_nr_cc_errors(sub.nr_cc_errors() + count);

  // The list is taken: clear it on the device and drop the waiting mark before anything else,
  // also when the sub-task ends below, so that the next sub-task never reads these entries.
  if (events.clear_event_list(count) != 0)
    spdlog::error("DG{}: Failed to clear event list", page_dg);
  page.store<uint16_t>(ipc::kCcEventsWaiting, 0);

  // The last entry alone decides: a list of found, then fixed lets the check go on, while fixed,
  // then found ends it.
  if (count > 0 && last_found) {
    abort_running(dgs, kEvAbortedStop, {}, true);
    return true;
  }
  // Exactly kCcMaxErrors errors are still accepted; one more ends the sub-task.
  if (sub.nr_cc_errors() > kCcMaxErrors) {
    abort_running(dgs, kEvAbortedInconsist, {}, true);
    return true;
  }
  return false;
}

bool CCManager::update_progress(const CcDgMap& dgs, const IPCPage& page, GPUDevice* gpu) {
  GpuCcEventSource events(gpu);
  return update_progress(DgMapCcGroups(dgs), page, events);
}

// Returns true when a task started, moved to another group or ended, and false when nothing
// happened or only the position advanced.
bool CCManager::update_progress(const CcGroups& dgs, const IPCPage& page, CcEventSource& events) {
  if (!task_.running()) {
    const int64_t t = now();
    if (!schedule_due(t)) return false;
    // Set before the list is built, so that a due minute in which no group qualifies is not tried
    // again at each step within it.
    last_scheduled_minute_ = t / 60;
    if (!build_sub_tasks({}, dgs)) return false;
    start_task(policy_);
    return true;
  }
  if (task_.cur_idx() >= static_cast<uint32_t>(task_.sub_tasks_size())) {
    // A stored task that names no sub-task to run: it is over.
    task_.set_running(false);
    task_.set_end_epoch(now());
    save_task();
    spdlog::info("CC task finished");
    return true;
  }
  // Comes before the position is read: the entries of a check that has just reached its end must
  // be counted for this group before the next sub-task begins.
  if (fetch_dg_events(dgs, page, events)) return true;

  zvapi::CCSubTask& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
  const int32_t id = static_cast<int32_t>(sub.dg_id());
  CcGroupInfo g;
  if (!dgs.info(id, g)) {
    abort_running(dgs, kEvAbortedDeletion);
    return true;
  }
  if (!checkable_state(g.state)) {
    abort_running(dgs, kEvAbortedInactive,
                  {{"dg_id", std::to_string(id)}, {"dg_st", dg_state_to_string(g.state)}});
    return true;
  }
  const BackgroundReport report = page.background_report();
  const int16_t page_dg = report.dg;
  // The page may not yet report on this group, for instance just after a move to the next one. Its
  // position would then be another group's, and equal values could complete this check wrongly.
  if (page_dg < 0 || page_dg != id) return false;
  const uint64_t pos = report.cur;
  const uint64_t end = report.end;
  // Kept in task_, where dg_cc_check reads it; the configuration gets it with the next save_task.
  sub.set_cur_pos(pos);
  spdlog::debug("DG{}: CC progress {}/{}", page_dg, pos, end);
  if (pos == end) {
    end_sub_task(false, sub, kEvCompleted);
    // A check that ran to the end removes the error flag an earlier aborted one left on the group.
    clear_dg_cc_error(id);
    start_next_sub_task(dgs);
    return true;
  }
  if (notifier_) notifier_->Notify({zvapiv2::ZOLVA_CC});
  return false;
}

}  // namespace zolva
