/*
 * Drives a CCManager through its two ports with an in-memory table of groups, a scripted list of
 * findings, a zeroed IPC page and a clock that stands still until a test moves it. The usual path
 * is to add groups, make the manager, schedule a task, write the GPU's progress into the page and
 * step the manager, then compare the recorded events, the task and the stored configuration. The
 * configuration belongs to the fixture and outlives a manager, so the loops that build one per
 * round clear it first. Calendar times depend on the time zone, which the fixture sets and puts
 * back.
 */
#include "zolvaserver/raid/cc_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/ipc_page.h"
#include "zolvaserver/raid/log_capture.h"

namespace zolva {
namespace {

using Keys = std::map<std::string, std::string>;

// Drive groups as the manager sees them: facts per id and the VD extents of each.
class FakeGroups : public CcGroups {
 public:
  // Covers blocks offset to offset + num - 1. Extents must be listed in ascending order of offset,
  // because the lookup below walks them from the back.
  struct Vd {
    uint32_t id;
    uint64_t offset;
    uint64_t num;
  };
  void add(int32_t id, int32_t mode, int32_t state, uint64_t total = 1000, int32_t data = 1,
           std::vector<Vd> vds = {}) {
    // The initialiser names the first four fields only, so uuid stays 0 until a test sets it.
    // Adding an id a second time replaces the group.
    groups[id] = {CcGroupInfo{mode, state, total, data}, std::move(vds)};
  }
  std::vector<int32_t> ids() const override {
    std::vector<int32_t> out;
    for (const auto& [id, g] : groups) out.push_back(id);
    return out;
  }
  bool info(int32_t id, CcGroupInfo& out) const override {
    auto it = groups.find(id);
    if (it == groups.end()) return false;
    out = it->second.first;
    return true;
  }
  // The walk of ZolvaDriveGroup::find_vd_by_block: highest id first.
  bool find_vd_by_block(int32_t id, uint64_t block, CcVdHit& out) const override {
    auto it = groups.find(id);
    if (it == groups.end()) return false;
    const auto& vds = it->second.second;
    for (auto v = vds.rbegin(); v != vds.rend(); ++v) {
      // Going down from the highest extent, a block at or past the end of the current one is in no
      // VD, as it was already below those passed. With extents 0-11 and 12-111, block 200 fails at
      // once (200 >= 112), while block 5 passes over the second and hits the first.
      if (block >= v->offset + v->num) return false;
      if (block >= v->offset) {
        // The offset handed out is the start of the VD within the group, not the block's place in
        // the VD. The expected vd_offset values are the group block less this start.
        out = {v->id, v->offset};
        return true;
      }
    }
    return false;
  }
  std::map<int32_t, std::pair<CcGroupInfo, std::vector<Vd>>> groups;
};

class FakeEvents : public CcEventSource {
 public:
  ErrnoResult fetch_event_list(uint32_t& count, const uint64_t*& events) override {
    ++fetches;
    // A failed fetch is counted in fetches too, but leaves count and events unset and the list in
    // place for a later try.
    if (fetch_rc != 0) return fetch_rc;
    // The caller gets a pointer into copy, so clearing the list does not disturb entries it is
    // still reading. The pointer holds until the next successful fetch.
    copy = list;
    count = static_cast<uint32_t>(copy.size());
    events = copy.data();
    return 0;
  }
  ErrnoResult clear_event_list(uint32_t count) override {
    cleared.push_back(count);
    // Empties the whole list whatever count says; a wrong count shows up only in cleared.
    list.clear();
    return 0;
  }
  std::vector<uint64_t> list, copy;
  std::vector<uint32_t> cleared;
  int fetch_rc = 0;
  int fetches = 0;
};

// The kind sits in the top byte and the block in the lower 56 bits. Kind 2 serves as an example of
// a value other than 1, which the manager takes as fixed.
uint64_t fixed_entry(uint64_t block) {
  return (2ull << 56) | block;
}
uint64_t found_entry(uint64_t block) {
  return (1ull << 56) | block;
}

class CCManagerTest : public ::testing::Test {
 protected:
  // With UTC as the default, at() and the manager's local-time schedule give the same results on
  // machines in different zones.
  CCManagerTest() { set_tz("UTC0"); }
  ~CCManagerTest() override {
    if (old_tz_)
      setenv("TZ", old_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  void set_tz(const char* tz) {
    // Only the first call saves the caller's zone. A test that sets another zone after the
    // constructor would otherwise save UTC0 as the value to restore.
    if (!saved_) {
      saved_ = true;
      if (const char* old = std::getenv("TZ")) old_tz_ = old;
    }
    setenv("TZ", tz, 1);
    tzset();
  }

  // The manager points at conf_ and its callbacks capture the fixture, so it must not outlive the
  // test. Unless conf_ is cleared, a second manager starts with the settings and the task the
  // first one left there.
  std::unique_ptr<CCManager> make() {
    auto m = std::make_unique<CCManager>(&conf_, nullptr);
    m->set_clock([this] { return now_; });
    m->set_event_recorder([this](uint64_t code, const Keys& keys) {
      events_.push_back({code, keys});
    });
    return m;
  }

  // The GPU reports on group `dg`: position, end, and whether findings wait.
  void report(int16_t dg, uint64_t pos, uint64_t end, bool waiting = false) {
    // Each call rewrites all four values. A report without the last argument therefore also takes
    // down a waiting mark that was still up.
    page_.store<int16_t>(ipc::kOpDg, dg);
    page_.store<uint64_t>(ipc::kOpCurrent, pos);
    page_.store<uint64_t>(ipc::kOpEnd, end);
    page_.store<uint16_t>(ipc::kCcEventsWaiting, waiting ? 1 : 0);
  }

  std::vector<uint64_t> codes() const {
    std::vector<uint64_t> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }

  static int64_t at(int y, int mon, int d, int h, int min, int s = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = min;
    t.tm_sec = s;
    // -1 lets mktime work out whether summer time applies on that date. The result follows the
    // zone in force at the call, so set_tz has to come first.
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));  // local time of the current TZ
  }

  zvapi::CCConfig conf_;
  int64_t now_ = 1'700'000'000;
  std::vector<std::pair<uint64_t, Keys>> events_;
  // All-zero bytes read as a report on group 0, not as an idle GPU, which is why the tests that
  // run DG0 write a report before they step the manager.
  alignas(64) unsigned char page_bytes_[ipc::kSize] = {};
  IPCPage page_{page_bytes_};
  FakeGroups groups_;
  FakeEvents gpu_;

 private:
  bool saved_ = false;
  // Empty means TZ was not set at all, in which case the destructor removes it again instead of
  // setting it to an empty string.
  std::optional<std::string> old_tz_;
};

// The policy is left unset in conf_, which reads as CCP_NONE and so triggers the replacement
// checked below.
TEST_F(CCManagerTest, ConstructionTakesTheStoredSettingsAndMendsPolicyNone) {
  conf_.set_schedule_mode(zvapi::CCS_DAILY);
  conf_.set_base_epoch(12345);
  conf_.add_excluded_dgs(3);
  conf_.add_excluded_dgs(1);
  conf_.mutable_cur_task()->set_cur_idx(2);
  LogCapture log;
  auto m = make();
  EXPECT_TRUE(log.contains("debug CCManager initialized"));
  EXPECT_EQ(m->schedule_mode(), zvapi::CCS_DAILY);
  EXPECT_EQ(m->base_epoch(), 12345);
  EXPECT_EQ(m->policy(), zvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(conf_.policy(), zvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(m->excluded_dgs(), (std::set<int32_t>{1, 3}));
  EXPECT_EQ(m->task().cur_idx(), 2u);

  m->set_excluded_dgs({2, 0});
  // The field is rewritten, not appended to: the old 3 and 1 are gone, and {2, 0} is stored as 0,
  // 2 because the set is ordered.
  ASSERT_EQ(conf_.excluded_dgs_size(), 2);
  EXPECT_EQ(conf_.excluded_dgs(0), 0u);
  EXPECT_EQ(conf_.excluded_dgs(1), 2u);
  m->set_policy(zvapi::CCP_AUTO_FIX);
  EXPECT_EQ(conf_.policy(), zvapi::CCP_AUTO_FIX);
  m->set_schedule_mode(zvapi::CCS_WEEKLY, 777);
  EXPECT_EQ(conf_.schedule_mode(), zvapi::CCS_WEEKLY);
  EXPECT_EQ(conf_.base_epoch(), 777u);

  EXPECT_FALSE(m->dg_cc_error(1));
  m->set_dg_cc_error(1);
  EXPECT_TRUE(m->dg_cc_error(1));
  EXPECT_TRUE(conf_.dg_cc_error().at(1));
  m->clear_dg_cc_error(1);
  EXPECT_FALSE(m->dg_cc_error(1));
  // Clearing keeps the entry with the value false; at() relies on the key still being there.
  EXPECT_FALSE(conf_.dg_cc_error().at(1));
}

TEST_F(CCManagerTest, ScheduleTaskPicksTheGroupsByTheRules) {
  groups_.add(0, zvapi::DGM_RAID0, zvapi::DGS_OPTIMAL);
  groups_.add(1, zvapi::DGM_RAID5, zvapi::DGS_OPTIMAL, 4096);
  groups_.add(2, zvapi::DGM_RAID1, zvapi::DGS_OPTIMAL, 2048);
  groups_.groups[1].first.uuid = 0x4001;
  auto m = make();
  m->set_excluded_dgs({2});
  LogCapture log;

  // Naming a group does not lift the RAID0 rule. DG0 fails on its mode and the others are not
  // named, so nothing is left to check and neither a task nor an event comes of it.
  EXPECT_EQ(m->schedule_task({0}, zvapi::CCP_NONE, groups_), -2);
  EXPECT_TRUE(log.contains("debug DG0: CC cannot run on RAID0"));
  EXPECT_TRUE(log.contains("debug DG1: not included in manual CC"));
  EXPECT_FALSE(m->running());
  EXPECT_TRUE(events_.empty());

  // An empty set makes every group a candidate, and only then does the exclusion of DG2 count. DG0
  // is still RAID0, which leaves DG1 alone.
  EXPECT_EQ(m->schedule_task({}, zvapi::CCP_NONE, groups_), 0);
  EXPECT_TRUE(log.contains("debug DG2: excluded from CC"));
  EXPECT_TRUE(log.contains("info Scheduling new CC task"));
  const zvapi::CCTask& t = m->task();
  ASSERT_EQ(t.sub_tasks_size(), 1);
  EXPECT_EQ(t.sub_tasks(0).dg_id(), 1u);
  EXPECT_EQ(t.sub_tasks(0).end_pos(), 4096u);
  EXPECT_EQ(t.sub_tasks(0).dg_uuid(), 0x4001u);  // stored with the task: the group it checks
  EXPECT_EQ(t.sub_tasks(0).started_epoch(), now_);
  EXPECT_TRUE(t.running());
  EXPECT_EQ(t.started_epoch(), now_);
  EXPECT_EQ(t.policy(), zvapi::CCP_STOP_ON_ERROR);  // CCP_NONE: the manager's policy
  // Comparing the serialised bytes covers every field, so a start that changed the task after
  // storing it would fail here.
  EXPECT_EQ(conf_.cur_task().SerializeAsString(), t.SerializeAsString());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (std::pair<uint64_t, Keys>{20027, {{"dg_id", "1"}}}));

  EXPECT_EQ(m->schedule_task({}, zvapi::CCP_AUTO_FIX, groups_), -16);

  // A manual request names excluded groups too.
  ASSERT_EQ(m->stop_task(), 0);
  EXPECT_EQ(m->schedule_task({2, 1}, zvapi::CCP_AUTO_FIX, groups_), 0);
  ASSERT_EQ(m->task().sub_tasks_size(), 2);
  // The request lists 2 first, but the sub-tasks run in ascending id order.
  EXPECT_EQ(m->task().sub_tasks(0).dg_id(), 1u);
  EXPECT_EQ(m->task().sub_tasks(1).dg_id(), 2u);
  // 0 marks a sub-task whose turn has not come; only the first one is started along with the task.
  EXPECT_EQ(m->task().sub_tasks(1).started_epoch(), 0);
  EXPECT_EQ(m->task().policy(), zvapi::CCP_AUTO_FIX);
}

TEST_F(CCManagerTest, AFailedRequestEmptiesTheSubTasksAndKeepsTheRest) {
  groups_.add(1, zvapi::DGM_RAID5, zvapi::DGS_OPTIMAL);
  auto m = make();
  ASSERT_EQ(m->schedule_task({}, 0, groups_), 0);
  ASSERT_EQ(m->stop_task(), 0);
  report(1, 0, 1000);
  // stop_task() empties the sub-task list, so a second task is run to its end. A completed task
  // keeps its sub-task, which gives the failing request below something to clear.
  ASSERT_EQ(m->schedule_task({}, 0, groups_), 0);
  report(1, 1000, 1000);
  ASSERT_TRUE(m->update_progress(groups_, page_, gpu_));  // completed
  ASSERT_FALSE(m->running());
  ASSERT_EQ(m->task().sub_tasks_size(), 1);
  // Only the list may go: policy, index and epochs of the finished task must survive the failed
  // request.
  zvapi::CCTask want = m->task();
  want.clear_sub_tasks();
  const std::string stored = conf_.cur_task().SerializeAsString();
  EXPECT_EQ(m->schedule_task({3}, 0, groups_), -2);
  EXPECT_EQ(m->task().SerializeAsString(), want.SerializeAsString());
  EXPECT_EQ(conf_.cur_task().SerializeAsString(), stored);  // nothing is stored
}

TEST_F(CCManagerTest, StopEndsOnlyTheRunningSubTask) {
  for (int id = 0; id < 3; ++id) groups_.add(id, zvapi::DGM_RAID1, zvapi::DGS_OPTIMAL, 100);
  auto m = make();
  EXPECT_EQ(m->stop_task(), -2);
  ASSERT_EQ(m->schedule_task({}, 0, groups_), 0);
  // A position equal to the end is what completes a sub-task.
  report(0, 100, 100);
  ASSERT_TRUE(m->update_progress(groups_, page_, gpu_));  // DG0 completes, DG1 starts
  ASSERT_EQ(m->task().cur_idx(), 1u);
  events_.clear();
  now_ += 50;
  EXPECT_EQ(m->stop_task(), 0);
  // Just one abort is recorded for three groups: DG0 had already completed and DG2 had not begun,
  // so neither has a running check to end.
  EXPECT_EQ(codes(), (std::vector<uint64_t>{20011}));
  EXPECT_EQ(events_[0].second, (Keys{{"dg_id", "1"}}));
  EXPECT_FALSE(m->running());
  EXPECT_EQ(m->task().sub_tasks_size(), 0);
  EXPECT_EQ(m->task().end_epoch(), now_);
  EXPECT_FALSE(conf_.cur_task().running());
  EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));  // the third never starts
  EXPECT_EQ(codes(), (std::vector<uint64_t>{20011}));
}

TEST_F(CCManagerTest, SubTasksWalkThroughCompletionDeletionAndInactiveGroups) {
  groups_.add(0, zvapi::DGM_RAID5, zvapi::DGS_OPTIMAL, 800);
  groups_.add(1, zvapi::DGM_RAID1, zvapi::DGS_OPTIMAL);
  groups_.add(2, zvapi::DGM_RAID6, zvapi::DGS_OPTIMAL);
  groups_.add(3, zvapi::DGM_RAID10, zvapi::DGS_OPTIMAL);
  auto m = make();
  // Marked beforehand so that the completed check further down has a mark to clear.
  m->set_dg_cc_error(0);
  ASSERT_EQ(m->schedule_task({}, 0, groups_), 0);

  // Progress on another group, or none reported: nothing moves.
  report(-1, 0, 0);
  EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));
  report(1, 5, 800);
  EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));
  // The last report carried position 5 for DG1. It must not end up in the sub-task of DG0, which
  // is the one running.
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), 0u);

  LogCapture log;
  report(0, 400, 800);
  // cur_pos moves but the result is false, so progress alone does not make the caller save and
  // notify.
  EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), 400u);
  EXPECT_TRUE(log.contains("debug DG0: CC progress 400/800"));
  EXPECT_EQ(m->dg_cc_check(0, zvapi::DGS_OPTIMAL).cur_pos, 400u);

  // DG0 completes; DG1 was deleted meanwhile and DG2 went offline: both are ended, DG3 runs.
  groups_.groups.erase(1);
  groups_.groups[2].first.state = zvapi::DGS_OFFLINE;
  events_.clear();
  now_ += 10;
  report(0, 800, 800);
  EXPECT_TRUE(m->update_progress(groups_, page_, gpu_));
  // 20030 completes DG0. DG1 is started (20027) and ended as deleted (20012), DG2 is started and
  // ended as inactive (20014), then DG3 starts. One step walks through all of this, and a start is
  // recorded even for a group that cannot be checked.
  EXPECT_EQ(codes(), (std::vector<uint64_t>{20030, 20027, 20012, 20027, 20014, 20027}));
  EXPECT_EQ(events_[4].second, (Keys{{"dg_id", "2"}, {"dg_st", "offline"}}));
  EXPECT_FALSE(m->dg_cc_error(0));  // a completed check clears the mark
  const zvapi::CCTask& t = m->task();
  EXPECT_FALSE(t.sub_tasks(0).aborted());
  EXPECT_EQ(t.sub_tasks(0).end_epoch(), now_);
  EXPECT_TRUE(t.sub_tasks(1).aborted());
  EXPECT_TRUE(t.sub_tasks(2).aborted());
  EXPECT_EQ(t.cur_idx(), 3u);
  EXPECT_TRUE(t.running());
  EXPECT_EQ(conf_.cur_task().cur_idx(), 3u);

  // The running group degrades: its sub-task ends and the task is over.
  groups_.groups[3].first.state = zvapi::DGS_DEGRADED;
  events_.clear();
  // The page still holds the finished report of DG0. The state of the running group is looked at
  // without waiting for a report on that group.
  EXPECT_TRUE(m->update_progress(groups_, page_, gpu_));
  EXPECT_EQ(codes(), (std::vector<uint64_t>{20014}));
  EXPECT_EQ(events_[0].second.at("dg_st"), "degraded");
  EXPECT_FALSE(m->running());
  EXPECT_EQ(m->task().end_epoch(), now_);
  EXPECT_TRUE(log.contains("info CC task finished"));
  EXPECT_FALSE(conf_.cur_task().running());
}

TEST_F(CCManagerTest, FindingsBecomeEventsWithTheirRanges) {
  // RAID5 of 4 members (3 data members) with VD0 at block 0..11 and VD1 from block 12.
  groups_.add(0, zvapi::DGM_RAID5, zvapi::DGS_OPTIMAL, 1000, 3, {{0, 0, 12}, {1, 12, 100}});
  // A partially degraded group is still checked, unlike a degraded one. The four data members are
  // there to show that RAID10 positions are not multiplied by them.
  groups_.add(1, zvapi::DGM_RAID10, zvapi::DGS_PARTIALLY_DEGRADED, 1000, 4, {{0, 0, 50}});
  auto m = make();
  ASSERT_EQ(m->schedule_task({}, zvapi::CCP_AUTO_FIX, groups_), 0);
  events_.clear();

  // For RAID5 the entry is a stripe number: stripe 10 over 3 data members is blocks 30-32, which
  // VD1 (from block 12) holds at 18-20. Stripe 200 gives 600-602, past VD1's end at 112, so it is
  // reported as 20028 without VD keys.
  gpu_.list = {fixed_entry(10), fixed_entry(200)};
  report(0, 10, 1000, true);
  EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0],
            (std::pair<uint64_t, Keys>{
                30006,
                {{"dg_id", "0"}, {"dg_offset", "30-32"}, {"vd_id", "1"}, {"vd_offset", "18-20"}}}));
  EXPECT_EQ(events_[1],
            (std::pair<uint64_t, Keys>{20028, {{"dg_id", "0"}, {"dg_offset", "600-602"}}}));
  EXPECT_EQ(m->task().sub_tasks(0).nr_cc_errors(), 2u);
  EXPECT_EQ(gpu_.cleared, (std::vector<uint32_t>{2}));
  EXPECT_EQ(page_.load<uint16_t>(ipc::kCcEventsWaiting), 0);

  // Move on to the RAID10 group: single blocks.
  report(0, 1000, 1000);
  ASSERT_TRUE(m->update_progress(groups_, page_, gpu_));
  events_.clear();
  // RAID10 entries are plain blocks. Block 7 lies in VD0 (0-49) at the same offset, and block 60
  // is past its end.
  gpu_.list = {fixed_entry(7), fixed_entry(60)};
  report(1, 70, 1000, true);
  EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0],
            (std::pair<uint64_t, Keys>{
                30006, {{"dg_id", "1"}, {"dg_offset", "7"}, {"vd_id", "0"}, {"vd_offset", "7"}}}));
  EXPECT_EQ(events_[1], (std::pair<uint64_t, Keys>{20028, {{"dg_id", "1"}, {"dg_offset", "60"}}}));

  // No waiting mark, or a report on another group: the list is not read.
  const int fetches = gpu_.fetches;
  gpu_.list = {fixed_entry(1)};
  report(1, 80, 1000, false);
  m->update_progress(groups_, page_, gpu_);
  report(0, 80, 1000, true);
  m->update_progress(groups_, page_, gpu_);
  EXPECT_EQ(gpu_.fetches, fetches);
}

TEST_F(CCManagerTest, AFoundInconsistencyAbortsAndStillClearsTheList) {
  // An inconsistency that was only found ends the sub-task under both policies, since auto-fix did
  // not repair it.
  for (uint32_t policy : {zvapi::CCP_STOP_ON_ERROR, zvapi::CCP_AUTO_FIX}) {
    SCOPED_TRACE(policy);
    groups_.groups.clear();
    groups_.add(0, zvapi::DGM_RAID1, zvapi::DGS_OPTIMAL);
    groups_.add(1, zvapi::DGM_RAID1, zvapi::DGS_OPTIMAL);
    // The round before leaves DG1 running in the stored task. A new manager would take that over
    // and refuse the request with -16.
    conf_.Clear();
    auto m = make();
    ASSERT_EQ(m->schedule_task({}, policy, groups_), 0);
    events_.clear();
    gpu_.cleared.clear();
    gpu_.list = {fixed_entry(3), found_entry(9)};
    report(0, 10, 1000, true);
    EXPECT_TRUE(m->update_progress(groups_, page_, gpu_));
    // The fixed block 3 gives 20028, as the group has no VDs, and block 9 gives 20029. Then 20021
    // ends the sub-task and 20027 starts DG1.
    EXPECT_EQ(codes(), (std::vector<uint64_t>{20028, 20029, 20021, 20027}));
    EXPECT_TRUE(m->task().sub_tasks(0).aborted());
    EXPECT_TRUE(m->dg_cc_error(0));
    EXPECT_EQ(m->task().cur_idx(), 1u);
    // The findings of the aborted sub-task are gone from the device and the mark is down.
    EXPECT_EQ(gpu_.cleared, (std::vector<uint32_t>{2}));
    EXPECT_EQ(page_.load<uint16_t>(ipc::kCcEventsWaiting), 0);
  }
}

TEST_F(CCManagerTest, MoreThan64FixedInconsistenciesAbort) {
  // The limit itself is allowed: 64 goes on, 65 aborts.
  for (unsigned n : {64u, 65u}) {
    SCOPED_TRACE(n);
    groups_.groups.clear();
    groups_.add(2, zvapi::DGM_RAID5, zvapi::DGS_OPTIMAL, 1000, 2);
    conf_.Clear();
    auto m = make();
    ASSERT_EQ(m->schedule_task({}, zvapi::CCP_AUTO_FIX, groups_), 0);
    events_.clear();
    gpu_.cleared.clear();
    // Two batches: the count adds up over the sub-task.
    gpu_.list.assign(n - 1, fixed_entry(4));
    report(2, 5, 1000, true);
    EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));
    gpu_.list = {fixed_entry(8)};
    report(2, 9, 1000, true);
    const bool aborted = m->update_progress(groups_, page_, gpu_);
    EXPECT_EQ(aborted, n == 65);
    EXPECT_EQ(m->dg_cc_error(2), n == 65);
    EXPECT_EQ(m->running(), n == 64);
    EXPECT_EQ(events_.back().first, n == 65 ? 20022u : 20028u);
    // The second batch is cleared as well when it aborts the sub-task, so its entry cannot be
    // taken for a finding of a later check.
    EXPECT_EQ(gpu_.cleared, (std::vector<uint32_t>{n - 1, 1}));
    EXPECT_EQ(page_.load<uint16_t>(ipc::kCcEventsWaiting), 0);
  }
}

TEST_F(CCManagerTest, AFailedFetchLeavesTheMarkForTheNextStep) {
  groups_.add(0, zvapi::DGM_RAID1, zvapi::DGS_OPTIMAL);
  auto m = make();
  ASSERT_EQ(m->schedule_task({}, 0, groups_), 0);
  gpu_.fetch_rc = -5;
  gpu_.list = {fixed_entry(1)};
  report(0, 10, 1000, true);
  LogCapture log;
  EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));
  EXPECT_TRUE(log.contains("error DG0: Failed to fetch event list"));
  // The mark stays up and nothing is cleared, as taking either away would lose findings nobody has
  // read.
  EXPECT_EQ(page_.load<uint16_t>(ipc::kCcEventsWaiting), 1);
  EXPECT_TRUE(gpu_.cleared.empty());
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), 10u);  // progress is still taken
  gpu_.fetch_rc = 0;
  // The page is not written again here; the mark left up by the failed step is what makes this one
  // fetch.
  EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));
  EXPECT_EQ(m->task().sub_tasks(0).nr_cc_errors(), 1u);

  // Without a GPU the findings wait; nothing crashes.
  report(0, 11, 1000, true);
  const std::map<int32_t, std::shared_ptr<ZolvaDriveGroup>> no_groups;
  // Goes through the overload that wraps the service's map and the GPU pointer. The map is a named
  // variable because it has to outlive the view on it.
  const CcDgMap none(no_groups);
  EXPECT_TRUE(m->update_progress(none, page_, nullptr));  // the group left the map: 20012
  EXPECT_FALSE(m->running());
}

TEST_F(CCManagerTest, LayoutRecordSeesOnlyTheRunningCheckableGroup) {
  groups_.add(0, zvapi::DGM_RAID1, zvapi::DGS_OPTIMAL);
  groups_.add(1, zvapi::DGM_RAID1, zvapi::DGS_OPTIMAL);
  auto m = make();
  EXPECT_FALSE(m->dg_cc_check(0, zvapi::DGS_OPTIMAL).checking);
  ASSERT_EQ(m->schedule_task({}, zvapi::CCP_AUTO_FIX, groups_), 0);
  // The state that counts is the argument, not the one in groups_: DG0 is optimal there
  // throughout, yet asking with DGS_DEGRADED below shows no check.
  DgCcCheck cc = m->dg_cc_check(0, zvapi::DGS_PARTIALLY_DEGRADED);
  EXPECT_TRUE(cc.checking);
  EXPECT_EQ(cc.policy, static_cast<uint32_t>(zvapi::CCP_AUTO_FIX));
  EXPECT_FALSE(m->dg_cc_check(0, zvapi::DGS_DEGRADED).checking);
  // DG1 belongs to the task but is still waiting for its turn.
  EXPECT_FALSE(m->dg_cc_check(1, zvapi::DGS_OPTIMAL).checking);
}

TEST_F(CCManagerTest, NextScheduleTime) {
  struct Case {
    uint32_t mode;
    int64_t base, now, want;
  };
  // A base still ahead is itself the next start. Otherwise the result lies strictly after now:
  // daily at 04:00, asked at exactly 04:00, gives the next day. Weekly takes the weekday from the
  // base, so a Wednesday base asked on Monday 9 March gives the 11th. Monthly skips months without
  // the day: for the 31st, late January leads to 31 March and 30 April to 31 May.
  const Case cases[] = {
      {zvapi::CCS_OFF, at(2026, 1, 1, 0, 0), at(2026, 3, 1, 0, 0), 0},
      {zvapi::CCS_CONTINUOUSLY, at(2026, 1, 1, 0, 0), at(2026, 3, 1, 0, 0), 0},
      {zvapi::CCS_DAILY, at(2026, 6, 1, 0, 0), at(2026, 3, 1, 0, 0), at(2026, 6, 1, 0, 0)},
      // Hourly, base at minute 30: the next full hour.
      {zvapi::CCS_HOURLY, at(2026, 1, 1, 4, 30), at(2026, 3, 1, 10, 45), at(2026, 3, 1, 11, 0)},
      {zvapi::CCS_HOURLY, at(2026, 1, 1, 4, 30), at(2026, 12, 31, 23, 5), at(2027, 1, 1, 0, 0)},
      {zvapi::CCS_DAILY, at(2026, 1, 1, 4, 0), at(2026, 3, 1, 3, 59), at(2026, 3, 1, 4, 0)},
      {zvapi::CCS_DAILY, at(2026, 1, 1, 4, 0), at(2026, 3, 1, 4, 0), at(2026, 3, 2, 4, 0)},
      // Weekly: 2026-03-02 is a Monday.
      {zvapi::CCS_WEEKLY, at(2026, 3, 2, 3, 0), at(2026, 3, 9, 5, 0), at(2026, 3, 16, 3, 0)},
      {zvapi::CCS_WEEKLY, at(2026, 3, 2, 3, 0), at(2026, 3, 9, 2, 0), at(2026, 3, 9, 3, 0)},
      {zvapi::CCS_WEEKLY, at(2026, 3, 2, 3, 0), at(2026, 3, 11, 1, 0), at(2026, 3, 16, 3, 0)},
      {zvapi::CCS_WEEKLY, at(2026, 3, 4, 3, 0), at(2026, 3, 9, 1, 0), at(2026, 3, 11, 3, 0)},
      // Monthly on the 31st at 02:00.
      {zvapi::CCS_MONTHLY, at(2026, 1, 31, 2, 0), at(2026, 4, 30, 10, 0), at(2026, 5, 31, 2, 0)},
      {zvapi::CCS_MONTHLY, at(2026, 1, 31, 2, 0), at(2026, 1, 31, 3, 0), at(2026, 3, 31, 2, 0)},
      {zvapi::CCS_MONTHLY, at(2026, 1, 15, 2, 0), at(2026, 12, 20, 0, 0), at(2027, 1, 15, 2, 0)},
      {zvapi::CCS_MONTHLY, at(2026, 1, 15, 2, 0), at(2026, 2, 15, 1, 0), at(2026, 2, 15, 2, 0)},
      {9, at(2026, 1, 1, 0, 0), at(2026, 3, 1, 0, 0), -1},
  };
  auto m = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " now " << c.now);
    m->set_schedule_mode(c.mode, c.base);
    EXPECT_EQ(m->next_schedule_time(c.now), c.want);
  }
}

TEST_F(CCManagerTest, NextScheduleTimeIsTheWallClockTimeAcrossDaylightSaving) {
  // Central European rules in POSIX form: summer time runs from the last Sunday of March to the
  // last Sunday of October. The zone has to be set before at() computes the base.
  set_tz("CET-1CEST,M3.5.0,M10.5.0/3");
  auto m = make();
  // Daily at 04:00, asked in winter the day before summer time begins (29 March 2026).
  m->set_schedule_mode(zvapi::CCS_DAILY, at(2026, 1, 10, 4, 0));
  // The clock skips an hour that night, so 04:00 on the 29th is only 15 hours after noon on the
  // 28th. Adding 24 hours to 04:00 on the 28th would give 05:00.
  const int64_t next = m->next_schedule_time(at(2026, 3, 28, 12, 0));
  std::time_t t = static_cast<std::time_t>(next);
  std::tm local{};
  localtime_r(&t, &local);
  EXPECT_EQ(local.tm_mday, 29);
  EXPECT_EQ(local.tm_hour, 4);
  EXPECT_EQ(local.tm_min, 0);
}

TEST_F(CCManagerTest, ScheduledTaskStartsOncePerDueMinute) {
  groups_.add(0, zvapi::DGM_RAID0, zvapi::DGS_OPTIMAL);
  groups_.add(1, zvapi::DGM_RAID1, zvapi::DGS_OPTIMAL, 100);
  auto m = make();
  m->set_policy(zvapi::CCP_AUTO_FIX);
  m->set_schedule_mode(zvapi::CCS_HOURLY, at(2026, 1, 1, 4, 30));

  now_ = at(2026, 1, 1, 4, 29, 59);
  EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));  // before the base
  now_ = at(2026, 1, 1, 5, 29, 59);
  EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));  // minute 29
  now_ = at(2026, 1, 1, 5, 30, 0);
  EXPECT_TRUE(m->update_progress(groups_, page_, gpu_));
  EXPECT_TRUE(m->running());
  // A scheduled start runs with the manager's own policy, as there is no request to name one.
  EXPECT_EQ(m->task().policy(), zvapi::CCP_AUTO_FIX);
  ASSERT_EQ(m->task().sub_tasks_size(), 1);

  // The check ends within the due minute: it is not started a second time.
  now_ += 20;
  report(1, 100, 100);
  EXPECT_TRUE(m->update_progress(groups_, page_, gpu_));
  EXPECT_FALSE(m->running());
  // Now 05:30:50, so the minute still matches the schedule and no task is running. Only the
  // remembered start minute holds a second check back.
  now_ += 30;
  EXPECT_FALSE(m->update_progress(groups_, page_, gpu_));
  EXPECT_FALSE(m->running());
  now_ = at(2026, 1, 1, 6, 30, 10);
  // The page still shows DG1 at 100 of 100 from the earlier check, yet the new task is running
  // afterwards: the step that starts a task does not also take progress for it.
  EXPECT_TRUE(m->update_progress(groups_, page_, gpu_));
  EXPECT_TRUE(m->running());
}

TEST_F(CCManagerTest, DueRulesOfEachMode) {
  groups_.add(1, zvapi::DGM_RAID1, zvapi::DGS_OPTIMAL);
  const int64_t base = at(2026, 3, 2, 3, 15);  // Monday 2 March, 03:15
  struct Case {
    uint32_t mode;
    int64_t now;
    bool due;
  };
  // Each mode compares more of the base than the one before: hourly the minute, daily also the
  // hour, weekly also the weekday (9 March is a Monday, the 10th is not), monthly the day of the
  // month instead. Continuous mode is due at 11:01 although nothing matches the base.
  const Case cases[] = {
      {zvapi::CCS_OFF, at(2026, 3, 2, 3, 15), false},
      {zvapi::CCS_CONTINUOUSLY, at(2026, 4, 7, 11, 1), true},
      {zvapi::CCS_HOURLY, at(2026, 4, 7, 11, 15), true},
      {zvapi::CCS_HOURLY, at(2026, 4, 7, 11, 16), false},
      {zvapi::CCS_DAILY, at(2026, 4, 7, 3, 15), true},
      {zvapi::CCS_DAILY, at(2026, 4, 7, 4, 15), false},
      {zvapi::CCS_WEEKLY, at(2026, 3, 9, 3, 15), true},
      {zvapi::CCS_WEEKLY, at(2026, 3, 10, 3, 15), false},
      {zvapi::CCS_MONTHLY, at(2026, 4, 2, 3, 15), true},
      {zvapi::CCS_MONTHLY, at(2026, 4, 3, 3, 15), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " now " << c.now);
    // Together with the new manager this keeps both a running task and the remembered start minute
    // from carrying over into the next case.
    conf_.Clear();
    auto m = make();
    m->set_schedule_mode(c.mode, base);
    now_ = c.now;
    EXPECT_EQ(m->update_progress(groups_, page_, gpu_), c.due);
    EXPECT_EQ(m->running(), c.due);
  }
}

TEST_F(CCManagerTest, AStoredRunningTaskWithoutSubTasksEnds) {
  // The index points at sub-task 0 of an empty list. The step has to end such a task before it
  // reads the running sub-task.
  conf_.mutable_cur_task()->set_running(true);
  conf_.mutable_cur_task()->set_cur_idx(0);
  auto m = make();
  EXPECT_TRUE(m->update_progress(groups_, page_, gpu_));
  EXPECT_FALSE(m->running());
  EXPECT_FALSE(conf_.cur_task().running());
}

TEST_F(CCManagerTest, WithoutARecorderSetItsEventsGoToTheStoreItIsGiven) {
  groups_.add(1, zvapi::DGM_RAID5, zvapi::DGS_OPTIMAL, 4096);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("zolva_cc_store_" + std::to_string(::getpid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // A directory left by an earlier process with the same id would bring its old events along and
  // upset the count below.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::shared_ptr<ZolvaEventDB> store =
      ZolvaEventDB::open((dir / "event.db").string(), "C:/no/l10n.json");
  ASSERT_NE(store, nullptr);

  // Built directly instead of through make(), which would replace the default recorder under test.
  CCManager m(&conf_, nullptr, store);
  ASSERT_EQ(m.schedule_task({}, zvapi::CCP_NONE, groups_), 0);
  std::vector<EventRecord> stored;
  ASSERT_EQ(store->list_events(0, ~0ull >> 1, 0, stored), 0);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event_type, 20027);
  EXPECT_EQ(stored[0].event_keys["dg_id"], "1");

  // Without a store the manager works all the same and records nothing anywhere.
  zvapi::CCConfig other;
  CCManager bare(&other, nullptr);
  EXPECT_EQ(bare.schedule_task({}, zvapi::CCP_NONE, groups_), 0);
  EXPECT_EQ(bare.stop_task(), 0);
  stored.clear();
  ASSERT_EQ(store->list_events(0, ~0ull >> 1, 0, stored), 0);
  // Still the one event of the first manager, although the second one both started and stopped a
  // task.
  EXPECT_EQ(stored.size(), 1u);

  store.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zolva
