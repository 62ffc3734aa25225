// The emulated background work of the primary grid: every group that has work progresses, and
// the report slot turns between them, each reading of it one group's.
#include "simhost/gpu/queue_kernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "simhost/gpu/gpu_queue_module.h"
#include "simhost/gpu/testing/grid_harness.h"

namespace simhost::gpu {
namespace {

using namespace std::chrono_literals;
using testing::dg_record;

// A RAID1 record of two members with instances `first` and first + 1, the second rebuilding.
DgRecordView rebuilding_mirror(unsigned first, std::uint64_t blocks) {
  DgRecordView r = dg_record(2, 2, blocks);
  r.b[2] = 5;  // recovery
  r.b[32] = static_cast<unsigned char>(first);
  r.b[40] = static_cast<unsigned char>(first + 1);
  r.b[41] = 5;  // rebuilding
  return r;
}

struct Reading {
  std::int16_t dg = -1;
  std::uint64_t cur = 0, end = 0;
  std::vector<unsigned> instances;
};

// A reading as the service makes it: the group word before and after the other words agree.
Reading read_report(testing::RunningGrids& grids) {
  for (;;) {
    Reading r;
    r.dg = grids.load<std::int16_t>(2752);
    if (r.dg < 0) return r;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    r.cur = grids.load<std::uint64_t>(2736);
    r.end = grids.load<std::uint64_t>(2744);
    const std::int32_t count = grids.load<std::int32_t>(2756);
    for (std::int32_t i = 0; i < count && i < 32; ++i)
      r.instances.push_back(grids.load<std::uint8_t>(2704 + static_cast<std::size_t>(i)));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (grids.load<std::int16_t>(2752) == r.dg) return r;
  }
}

TEST(BackgroundWork, EveryGroupProgressesAndTheReportTurnsBetweenThem) {
  auto control = std::make_shared<QueueKernelControl>();
  Emulator emu(testing::small_config(), make_gpu_queue_module(control));
  testing::RunningGrids grids(emu);
  control->step = 1ms;
  control->sectors_per_step = 1;  // 8000 steps to the end: seconds of reports to read
  grids.launch({rebuilding_mirror(0, 1000), rebuilding_mirror(2, 1000)});

  // Until each group was read under way and then at its end (or a generous limit passed).
  std::map<int, std::set<unsigned>> listed;
  std::set<int> under_way, ended;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (ended.size() < 2 && std::chrono::steady_clock::now() < limit) {
    const Reading r = read_report(grids);
    if (r.dg >= 0) {
      ASSERT_LT(r.dg, 2);
      EXPECT_EQ(r.end, 8000u);
      for (unsigned inst : r.instances) listed[r.dg].insert(inst);
      if (r.cur > 0 && r.cur < r.end) under_way.insert(r.dg);
      if (r.cur == r.end) ended.insert(r.dg);
      // Once both were seen under way, let them run to their ends.
      if (under_way.size() == 2) control->sectors_per_step = 1u << 20;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(under_way, (std::set<int>{0, 1}));
  EXPECT_EQ(ended, (std::set<int>{0, 1}));
  // Each reading lists its own group's rebuilding member only.
  EXPECT_EQ(listed, (std::map<int, std::set<unsigned>>{{0, {1}}, {1, {3}}}));
}

TEST(BackgroundWork, AGroupAloneKeepsTheReport) {
  auto control = std::make_shared<QueueKernelControl>();
  Emulator emu(testing::small_config(), make_gpu_queue_module(control));
  testing::RunningGrids grids(emu);
  control->step = 1ms;
  DgRecordView idle = dg_record(2, 2, 1000);
  idle.b[32] = 4;
  idle.b[40] = 5;
  grids.launch({idle, rebuilding_mirror(0, 1000)});
  ASSERT_TRUE(testing::RunningGrids::eventually([&] {
    return grids.load<std::int16_t>(2752) == 1 && grids.load<std::uint64_t>(2736) == 8000;
  }));
  EXPECT_EQ(grids.load<std::int32_t>(2756), 1);
  EXPECT_EQ(grids.load<std::uint8_t>(2704), 1u);
}

}  // namespace
}  // namespace simhost::gpu
