// The emulated consistency check: its geometry, and the entries a running primary grid
// publishes in `cc_event_list` under the waiting mark, as the service's manager takes them.
#include "simhost/gpu/cc_check.h"

#include <gtest/gtest.h>

#include "simhost/gpu/gpu_queue_module.h"
#include "simhost/gpu/testing/grid_harness.h"

namespace simhost::gpu {
namespace {

using namespace std::chrono_literals;
using testing::dg_record;

TEST(CcGeometry, ByMode) {
  struct Case {
    unsigned mode, members;
    std::uint64_t blocks;
    bool zero_init;
    std::uint64_t end, units, pos_of_10;
  };
  const Case cases[] = {
      {2, 2, 1000, false, 8000, 1000, 80},  // RAID1: block b at sector 8 b
      {4, 4, 300, false, 800, 100, 80},     // RAID5, 3 data members: stripe s at 8 s
      {5, 6, 400, false, 800, 100, 80},     // RAID6, 4 data members
      {3, 4, 1000, false, 2000, 1000, 20},  // RAID10: the pass is half the member's share
      {3, 4, 1000, true, 4000, 1000, 40},
      {1, 4, 1000, false, 2000, 0, 2000},  // RAID0: nothing to check
      {5, 2, 400, false, 3200, 0, 3200},   // no data member
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " members " << c.members);
    const CcGeometry g = cc_geometry(dg_record(c.mode, c.members, c.blocks, 0, 0, c.zero_init));
    EXPECT_EQ(g.end, c.end);
    EXPECT_EQ(g.units, c.units);
    EXPECT_EQ(g.position_of(10), c.pos_of_10);
  }
  const CcGeometry raid5 = cc_geometry(dg_record(4, 4, 300));
  EXPECT_EQ(raid5.first_unit_at(80), 10u);
  EXPECT_EQ(raid5.first_unit_at(81), 11u);
  EXPECT_EQ(raid5.first_unit_at(800), 100u);
  EXPECT_EQ(raid5.position_of(100), 800u);
  // Large groups do not overflow.
  const CcGeometry big = cc_geometry(dg_record(2, 2, 1ull << 50));
  EXPECT_EQ(big.position_of((1ull << 50) - 1), ((1ull << 50) - 1) * 8);
}

class CcRun : public ::testing::Test {
 protected:
  CcRun()
      : control_(std::make_shared<QueueKernelControl>()),
        emu_(testing::small_config(), make_gpu_queue_module(control_)),
        grids_(emu_) {
    control_->step = 1ms;
  }
  static std::uint64_t fixed(std::uint64_t u) { return 2ull << 56 | u; }
  static std::uint64_t found(std::uint64_t u) { return 1ull << 56 | u; }

  std::shared_ptr<QueueKernelControl> control_;
  Emulator emu_;
  testing::RunningGrids grids_;
};

TEST_F(CcRun, AutoFixReportsEveryPlantedInconsistencyOnceAndRemovesIt) {
  control_->sectors_per_step = 16;  // two stripes a step
  control_->add_cc_inconsistency(0, 10, 2);
  control_->add_cc_inconsistency(0, 50);
  control_->add_cc_inconsistency(0, 100);  // past the last stripe: never met
  control_->add_cc_inconsistency(1, 20);   // another group
  grids_.launch(dg_record(4, 4, 300, 2));
  const auto events = grids_.follow();
  EXPECT_EQ(events, (std::vector<std::uint64_t>{fixed(10), fixed(11), fixed(50)}));
  EXPECT_EQ(grids_.load<std::uint64_t>(2744), 800u);
  EXPECT_EQ(grids_.load<std::uint64_t>(2736), 800u);
  EXPECT_EQ(control_->cc_planted(0), 1u);
  EXPECT_EQ(control_->cc_planted(1), 1u);
}

TEST_F(CcRun, StopOnErrorReportsTheFirstFoundAndHalts) {
  control_->sectors_per_step = 64;
  control_->add_cc_inconsistency(0, 30, 2);
  grids_.launch(dg_record(2, 2, 100, 1, 80));  // RAID1 resumed at block 10
  std::vector<std::uint64_t> events;
  ASSERT_TRUE(testing::RunningGrids::eventually([&] {
    events = grids_.take_events();
    return !events.empty();
  }));
  EXPECT_EQ(events, (std::vector<std::uint64_t>{found(30)}));
  std::this_thread::sleep_for(30ms);  // the check holds where it stopped
  EXPECT_EQ(grids_.load<std::uint64_t>(2736), 240u);
  EXPECT_EQ(grids_.load<std::uint16_t>(2754), 0u);
  EXPECT_EQ(grids_.device_nr(), 0u);
  EXPECT_EQ(control_->cc_planted(0), 2u);  // found, not repaired
}

TEST_F(CcRun, HoldsWhileEntriesWaitAndWhenTheListIsFull) {
  control_->sectors_per_step = 8;
  const std::uint32_t almost = kCcMaxEvents - 1;
  ASSERT_TRUE(emu_.poke(0, grids_.nr_addr, &almost, 4));  // the service left one slot
  control_->add_cc_inconsistency(0, 3, 3);
  grids_.launch(dg_record(2, 2, 64, 2));
  ASSERT_TRUE(
      testing::RunningGrids::eventually([&] { return grids_.load<std::uint16_t>(2754) != 0; }));
  EXPECT_EQ(grids_.device_nr(), kCcMaxEvents);
  std::uint64_t last = 0;
  ASSERT_TRUE(emu_.peek(0, grids_.list_addr + 8ull * almost, &last, 8));
  EXPECT_EQ(last, fixed(3));
  std::this_thread::sleep_for(20ms);
  const std::uint64_t held = grids_.load<std::uint64_t>(2736);
  EXPECT_LE(held, 32u);  // not past the unit it could not report
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(grids_.load<std::uint64_t>(2736), held);
  const std::uint32_t zero = 0;
  ASSERT_TRUE(emu_.poke(0, grids_.nr_addr, &zero, 4));
  grids_.store<std::uint16_t>(2754, 0);
  EXPECT_EQ(grids_.follow(), (std::vector<std::uint64_t>{fixed(4), fixed(5)}));
  EXPECT_EQ(grids_.load<std::uint64_t>(2736), 512u);
}

TEST_F(CcRun, NoPolicyNoCheck) {
  control_->add_cc_inconsistency(0, 1);
  grids_.launch(dg_record(2, 2, 64, 0));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(grids_.load<std::int16_t>(2752), -1);
  EXPECT_EQ(grids_.load<std::uint16_t>(2754), 0u);
  EXPECT_EQ(control_->cc_planted(0), 1u);
}

}  // namespace
}  // namespace simhost::gpu
