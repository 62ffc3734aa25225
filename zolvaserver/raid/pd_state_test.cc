// Drive state: derivation from flags, the IPC-page mirror at the driver instance's slot,
// events and LED switching on changes only, markers, binding and the queue-pair entries.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "zolvaapiv2.pb.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/raid/fake_drive.h"
#include "zolvaserver/raid/testing/raid_test_machine.h"

namespace zolva {
namespace {

// A drive kind with no device: counts LED switches and removals.
class ProbeDrive : public ZolvaPhysicalDrive {
 public:
  ProbeDrive(IPCPage* page, int32_t pd, int32_t inst, uint32_t flags0 = 0)
      : ZolvaPhysicalDrive(probe_context(page), make_config(pd, flags0)) {
    // The base constructor leaves the instance at -1, so it is set here. Passing -1 models a drive
    // without a driver object.
    instance = inst;
  }
  // Only the page, the process event store and the process notifier.
  static RaidContext probe_context(IPCPage* page) {
    // The kernel handle, DMA space and queue-pair table stay null, so these drives can exercise
    // state handling but no device access.
    RaidContext c;
    c.ipc_page = page;
    c.events = ZolvaEventDB::GetInstance();
    c.notifier = ResourceUpdateNotifier::GetInstance();
    return c;
  }
  // The flags given here also become the drive's stored_flags, so a drive built with failure flags
  // counts as one that had already failed before the start.
  static zvapi::PhysicalDriveConfig make_config(int32_t pd, uint32_t flags0) {
    zvapi::PhysicalDriveConfig c;
    c.set_pd_id(pd);
    c.set_dg_id(-1);
    c.set_flags(flags0);
    c.set_pd_type(zvapi::PDT_GENERIC_BLK);
    c.set_rebuild_pos(~0ull);
    return c;
  }
  DoorbellMapping get_doorbell_addrs() override { return {}; }
  uint32_t get_db_stride() override { return 4; }
  bool is_hdd() override { return false; }
  void update_led() override { ++leds; }
  // -129 is the "not supported by the kind" result. The operations below answer the same, so a
  // test that strays into device work gets an error and not a false success.
  ErrnoResult dealloc() override { return -129; }
  ErrnoResult get_vwc(bool&) override { return -129; }
  ErrnoResult set_vwc(bool) override { return -129; }
  ErrnoResult internal_io(const InternalIoRequest&) override { return -129; }
  ErrnoResult hot_plugged() override { return -129; }
  ErrnoResult hot_removed() override { return -129; }
  int leds = 0;
};

// Counts entries of the drive type, not calls, so reports about other resources do not disturb the
// number.
struct CountingListener : ResourceUpdateListener {
  void OnUpdate(ResourceTypes types) override {
    for (int32_t t : types)
      if (t == zvapiv2::ZOLVA_PD) ++pd_reports;
  }
  std::atomic<int> pd_reports{0};
};

// The machine has no disks and no GPU, so the only drives in these tests are the probes they build
// themselves.
class PdState : public ::testing::Test {
 protected:
  PdState() : m(options()) {}
  static testing::RaidMachineOptions options() {
    testing::RaidMachineOptions o;
    o.nvme_count = 0;
    o.scsi_count = 0;
    o.with_gpu = false;
    return o;
  }
  std::vector<EventRecord> events() {
    std::vector<EventRecord> out;
    auto db = ZolvaEventDB::GetInstance();
    // The upper bound is 2^63 - 1, the largest signed 64-bit value, which leaves the range open at
    // the top. Without a store the list stays empty.
    if (db) db->list_events(0, ~0ull >> 1, 0, out);
    return out;
  }
  testing::RaidTestMachine m;
};

TEST_F(PdState, DerivesTheStateFromTheFlagsFirstRuleWins) {
  struct Case {
    uint32_t flags;
    uint32_t state;
  } cases[] = {
      {0, zvapi::PDS_UNCONFIGURED_GOOD},
      {zvapi::PDF_HOTSPARE, zvapi::PDS_HOTSPARE},
      {zvapi::PDF_ERROR, zvapi::PDS_UNCONFIGURED_BAD},
      {zvapi::PDF_ERROR | zvapi::PDF_HOTSPARE, zvapi::PDS_UNCONFIGURED_BAD},
      {zvapi::PDF_USED, zvapi::PDS_ONLINE},
      {zvapi::PDF_USED | zvapi::PDF_DEGRADED, zvapi::PDS_REBUILD},
      {zvapi::PDF_USED | zvapi::PDF_ERROR | zvapi::PDF_DEGRADED, zvapi::PDS_FAILED},
      {zvapi::PDF_USED | zvapi::PDF_ERROR | zvapi::PDF_DISABLED, zvapi::PDS_OFFLINE},
      {zvapi::PDF_DISABLED, zvapi::PDS_OFFLINE},
  };
  for (const auto& c : cases) {
    // A fresh drive per case starts from UNKNOWN, so no case inherits the sticky MISSING or the
    // flags of another. Instance -1 keeps the page out of it.
    ProbeDrive pd(&m.ipc_page, 0, -1, c.flags);
    pd.update_pd_state(kPdModeNormal);
    EXPECT_EQ(pd.state, c.state) << "flags " << c.flags;
  }
}

TEST_F(PdState, MirrorsIntoTheSlotOfTheInstanceNotThePdId) {
  // Drive id 2 and instance 5 differ on purpose: indexing by the wrong one would put the state at
  // offset 8 instead of 20.
  ProbeDrive pd(&m.ipc_page, 2, 5, zvapi::PDF_USED);
  pd.rebuild_pos = 1234;
  pd.update_pd_state(kPdModeNormal);
  EXPECT_EQ(m.ipc_page.load<uint32_t>(ipc::kPdState + 4 * 5), uint32_t{zvapi::PDS_ONLINE});
  EXPECT_EQ(m.ipc_page.load<uint64_t>(ipc::kPdRebuildPos + 8 * 5), 1234u);
  EXPECT_EQ(m.ipc_page.load<uint32_t>(ipc::kPdState + 4 * 2), 0u);
  // Written on every call, changed or not.
  m.ipc_page.store<uint32_t>(ipc::kPdState + 4 * 5, 0);
  // The slot was zeroed by hand just before. The call reports no change and must still put the
  // state back.
  EXPECT_EQ(pd.update_pd_state(kPdModeNormal), kPdStateUnchanged);
  EXPECT_EQ(m.ipc_page.load<uint32_t>(ipc::kPdState + 4 * 5), uint32_t{zvapi::PDS_ONLINE});

  // A drive without an instance never writes into the page.
  std::vector<unsigned char> before(m.ipc_page.bytes(), m.ipc_page.bytes() + 4096);
  // The whole 4096 bytes are compared, because an index of -1 would hit the bytes in front of an
  // array and not a slot that could be checked by itself.
  ProbeDrive none(&m.ipc_page, 3, -1, zvapi::PDF_USED);
  none.update_pd_state(kPdModeNormal);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), m.ipc_page.bytes()));
}

TEST_F(PdState, MissingStaysMissingUntilRevived) {
  ProbeDrive pd(&m.ipc_page, 0, 1, zvapi::PDF_USED);
  // The drive was never derived, so this goes from UNKNOWN to MISSING. Neither is active, hence
  // kPdStateChanged and not kPdStateStoppedActive.
  EXPECT_EQ(pd.update_pd_state(kPdModeMissing), kPdStateChanged);
  EXPECT_EQ(pd.state, uint32_t{zvapi::PDS_MISSING});
  // The flags now differ, yet normal mode does not derive from them while the drive is missing.
  pd.flags |= zvapi::PDF_HOTSPARE;
  EXPECT_EQ(pd.update_pd_state(kPdModeNormal), kPdStateUnchanged);
  EXPECT_EQ(pd.state, uint32_t{zvapi::PDS_MISSING});
  pd.flags = zvapi::PDF_USED;
  // Reviving goes from MISSING to ONLINE in one call, and the passing UNKNOWN does not show in the
  // result.
  EXPECT_EQ(pd.update_pd_state(kPdModeRevive), kPdStateBecameActive);
  EXPECT_EQ(pd.state, uint32_t{zvapi::PDS_ONLINE});
}

// A drive that failed before the restart comes back failed: that is no new state, so no event;
// a failure that arises now is recorded.
TEST_F(PdState, AFailureStoredBeforeTheStartIsNotRecordedAgain) {
  // Built with the failure flags, so stored_flags already gives FAILED. The second drive is built
  // without ERROR and acquires it later.
  ProbeDrive failed(&m.ipc_page, 5, 2, zvapi::PDF_USED | zvapi::PDF_ERROR);
  ProbeDrive healthy(&m.ipc_page, 6, 3, zvapi::PDF_USED);
  // The event store is shared by the whole process and may hold events of other tests, so the
  // checks compare with this starting size.
  const size_t start = events().size();
  failed.update_pd_state(kPdModeNormal);
  EXPECT_EQ(failed.state, uint32_t{zvapi::PDS_FAILED});
  EXPECT_EQ(events().size(), start);
  healthy.update_pd_state(kPdModeNormal);
  healthy.flags |= zvapi::PDF_ERROR;
  healthy.update_pd_state(kPdModeNormal);
  auto ev = events();
  ASSERT_EQ(ev.size(), start + 2);  // unknown -> online, online -> failed
  EXPECT_EQ(ev.back().event_keys["pd_id"], "6");
  EXPECT_EQ(ev.back().event_keys["st_old"], "online");
}

TEST_F(PdState, EventsAndLedOnlyOnChangesButListenersOnEveryCall) {
  CountingListener listener;
  auto notifier = ResourceUpdateNotifier::GetInstance();
  notifier->AddListener(&listener);
  ProbeDrive pd(&m.ipc_page, 4, 0);
  const size_t start = events().size();
  EXPECT_EQ(pd.update_pd_state(kPdModeNormal), kPdStateChanged);  // unknown -> unconfigured good
  EXPECT_EQ(pd.update_pd_state(kPdModeNormal), kPdStateUnchanged);
  EXPECT_EQ(pd.leds, 1);
  // Two calls, two reports, although only the first changed the state. The count is read straight
  // after the calls, so the test relies on the notifier delivering before Notify returns.
  EXPECT_EQ(listener.pd_reports.load(), 2);
  auto ev = events();
  ASSERT_EQ(ev.size(), start + 1);
  EXPECT_EQ(ev.back().event_type, 10006);
  EXPECT_EQ(ev.back().event_keys["pd_id"], "4");
  EXPECT_EQ(ev.back().event_keys["st_old"], "unknown");

  // A change to hotspare switches the LED but stores no event.
  pd.flags |= zvapi::PDF_HOTSPARE;
  EXPECT_EQ(pd.update_pd_state(kPdModeNormal), kPdStateChanged);
  EXPECT_EQ(pd.leds, 2);
  EXPECT_EQ(events().size(), start + 1);
  // The listener is a local object while the notifier belongs to the process, so it has to be
  // taken out before the test ends.
  notifier->RemoveListener(&listener);
}

TEST_F(PdState, MarkersFollowTheirTable) {
  ProbeDrive pd(&m.ipc_page, 0, 0);
  // Binding without a rebuild leaves DEGRADED clear, so the member is online at once.
  pd.bind_dg(1, false);
  EXPECT_EQ(pd.state, uint32_t{zvapi::PDS_ONLINE});
  EXPECT_EQ(pd.dg_id, 1);
  // Bad on an online member: error and degraded, error wins: failed.
  EXPECT_EQ(pd.set_marker(zvapi::PDM_BAD), kPdStateStoppedActive);
  EXPECT_EQ(pd.state, uint32_t{zvapi::PDS_FAILED});
  EXPECT_EQ(pd.rebuild_pos, 0u);
  EXPECT_EQ(pd.set_marker(zvapi::PDM_BAD), -1);
  pd.rebuild_pos = 77;
  // Clearing ERROR leaves USED and DEGRADED, the second set by the bad marker while the member was
  // online. That is why the drive comes back rebuilding.
  EXPECT_EQ(pd.set_marker(zvapi::PDM_GOOD), kPdStateBecameActive);
  EXPECT_EQ(pd.state, uint32_t{zvapi::PDS_REBUILD});
  // Refused because the flag this marker would clear is not set. The next line shows the same for
  // the online marker.
  EXPECT_EQ(pd.set_marker(zvapi::PDM_GOOD), -1);
  EXPECT_EQ(pd.set_marker(zvapi::PDM_ONLINE), -1);
  // REBUILD counts as active, so going offline stops activity. DEGRADED stays set, so the online
  // marker further down makes the drive active again as a rebuilding member.
  EXPECT_EQ(pd.set_marker(zvapi::PDM_OFFLINE), kPdStateStoppedActive);
  EXPECT_EQ(pd.state, uint32_t{zvapi::PDS_OFFLINE});
  EXPECT_EQ(pd.set_marker(zvapi::PDM_OFFLINE), -1);
  EXPECT_EQ(pd.set_marker(zvapi::PDM_ONLINE), kPdStateBecameActive);
  // An unlisted marker gives -2, which sets it apart from the -1 of a marker that is already in
  // place.
  EXPECT_EQ(pd.set_marker(99), -2);
  EXPECT_EQ(pd.set_marker(zvapi::PDM_UNKNOWN), -2);
}

TEST_F(PdState, RebuildBookkeeping) {
  ProbeDrive pd(&m.ipc_page, 0, 7);
  pd.set_rebuild_progress(10);  // not rebuilding: ignored
  EXPECT_EQ(pd.rebuild_pos, ~0ull);
  pd.bind_dg(0, true);
  EXPECT_EQ(pd.state, uint32_t{zvapi::PDS_REBUILD});
  EXPECT_EQ(pd.rebuild_pos, 0u);
  pd.set_rebuild_progress(4096);
  EXPECT_EQ(m.ipc_page.load<uint64_t>(ipc::kPdRebuildPos + 8 * 7), 4096u);
  pd.finish_rebuild();
  EXPECT_EQ(pd.state, uint32_t{zvapi::PDS_ONLINE});
  EXPECT_EQ(m.ipc_page.load<uint64_t>(ipc::kPdRebuildPos + 8 * 7), ~0ull);
  pd.unbind_dg();
  EXPECT_EQ(pd.state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  EXPECT_EQ(pd.dg_id, -1);
  // The drive is neither online nor rebuilding, so the flag is set. Since it is no longer used, a
  // new derivation would give unconfigured good as well.
  pd.mark_degraded_if_inactive();
  EXPECT_TRUE(pd.flags & zvapi::PDF_DEGRADED);
  EXPECT_EQ(pd.state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});  // not recomputed
}

TEST_F(PdState, SedUnlockNeedsAKeyAndAnInstance) {
  ProbeDrive pd(&m.ipc_page, 0, -1);
  // Without a key the call returns before it looks at the instance. With a key, the second call
  // stops at the instance check.
  EXPECT_EQ(pd.sed_unlock_if_locked(), 0);
  pd.sed_key = "secret";
  // No driver object: nothing is sent (the kernel handle is null here; a request would crash).
  EXPECT_EQ(pd.sed_unlock_if_locked(), 0);
}

TEST(PdQueuePairs, FillsTheSixtyFiveEntriesOfTheInstance) {
  testing::RaidMachineOptions o;
  o.nvme_count = 0;
  o.scsi_count = 0;
  testing::RaidTestMachine m(o);
  // The queue-pair table belongs to the process, so it is reset to drop entries left by earlier
  // tests.
  reset_nvme_qps();
  auto pd = m.make_drive(m.fake_config(0));
  ASSERT_TRUE(pd);
  ASSERT_GE(pd->instance, 0);
  pd->nrq = 65;
  std::set<unsigned> changed;
  pd->reset_qps(changed);
  const unsigned first = static_cast<unsigned>(pd->instance) * 65;
  ASSERT_EQ(changed.size(), 65u);
  // Queue 1 maps to the first entry and queue 65 to first + 64, so size, lowest and highest number
  // together prove a gapless range.
  EXPECT_EQ(*changed.begin(), first);
  EXPECT_EQ(*changed.rbegin(), first + 64);
  const unsigned char* e = nvme_qps().data() + size_t{first} * qp::kEntryBytes;
  EXPECT_EQ(e[qp::kQueueId], 1);
  const DmaRecord db = m.dma->pd_doorbell_page(static_cast<unsigned>(pd->instance));
  uint64_t sq_db_host = 0;
  std::memcpy(&sq_db_host, e + qp::kSqDbHost, 8);
  // NVMe places the submission doorbell of queue q at 2 x q x stride, here 8 bytes into the page.
  // The completion doorbell would follow at 12.
  EXPECT_EQ(sq_db_host, db.host + 2 * 1 * 4);  // queue 1, stride 4

  // More queues than the table has per instance never reach the next instance's entries.
  pd->nrq = 200;
  // reset_qps only adds to the set, so it is emptied before each check.
  changed.clear();
  pd->reset_qps(changed);
  EXPECT_EQ(changed.size(), 65u);

  pd->update_pd_state(kPdModeMissing);
  changed.clear();
  pd->reset_qps(changed);
  EXPECT_TRUE(changed.empty());
}

TEST(PdQueuePairs, WritesTheTableItIsGivenAndNoneWithoutOne) {
  testing::RaidMachineOptions o;
  o.nvme_count = 0;
  o.scsi_count = 0;
  testing::RaidTestMachine m(o);
  reset_nvme_qps();
  // Declared before the drive, so it is destroyed after it. The drive keeps only a raw pointer to
  // the table.
  auto own = std::make_unique<QueuePairTable>();
  // The fill makes untouched bytes recognisable: a queue id of 1 can only come from the reset.
  own->fill(0xFF);
  RaidContext c = m.context();
  c.qp_table = own.get();
  std::unique_ptr<ZolvaPhysicalDrive> pd(create_physical_drive(c, m.fake_config(0)));
  ASSERT_TRUE(pd);
  ASSERT_GE(pd->instance, 0);
  pd->nrq = 2;
  std::set<unsigned> changed;
  pd->reset_qps(changed);
  const size_t first = size_t{static_cast<unsigned>(pd->instance)} * 65 * qp::kEntryBytes;
  EXPECT_EQ((*own)[first + qp::kQueueId], 1);
  EXPECT_EQ(nvme_qps()[first + qp::kQueueId], 0xFF);  // the process table is left alone

  // Without a table the call must return before it inserts any entry number, so that nobody is
  // told of entries that were never written.
  pd->qp_table = nullptr;
  changed.clear();
  pd->reset_qps(changed);
  EXPECT_TRUE(changed.empty());
}

}  // namespace
}  // namespace zolva
