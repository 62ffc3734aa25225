// Requests of `zolva-simhost gpu ...` through state.json to the grids of a machine's emulator.
#include "simhost/gpu/machine_gpu_events.h"

#include <gtest/gtest.h>

#include "simhost/gpu/machine_gpu.h"
#include "simhost/gpu/queue_kernels.h"
#include "simhost/gpu/testing/grid_harness.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"

namespace simhost::gpu {
namespace {

using nlohmann::json;

// Limits are probed right at their edge: instance 31 passes and 32 is refused, count 8193 is one
// past 8192, and 1ull << 56 is the first block number that no longer fits the 56 bits a planted
// unit is kept in.
TEST(GpuRequest, MalformedRequestsNameTheMember) {
  struct Case {
    json request;
    const char* error;  // empty: accepted
  };
  // The last possible block depends on the grid: grid 2 has 4 blocks, so block 4 is refused there.
  // Errors without a closing number are prefixes, which leaves the upper limit out of the test.
  const Case cases[] = {
      {{{"kind", "fail_drive"}, {"instance", 31}}, ""},
      {{{"kind", "fail_drive"}, {"instance", 32}}, "instance: expected 0 to 31, got 32"},
      {{{"kind", "missing_drive"}}, "instance: missing"},
      {{{"kind", "dma_errors"}, {"instance", 1}, {"count", 0}}, "count: expected 1 to"},
      {{{"kind", "assert"}, {"messages", {"a", 1}}}, "messages: expected a list of texts"},
      {{{"kind", "cc_find"}, {"dg", 4}, {"block", 1}}, "dg: expected 0 to 3, got 4"},
      {{{"kind", "cc_find"}, {"dg", 0}, {"block", 1ull << 56}}, "block: expected 0 to"},
      {{{"kind", "cc_find"}, {"dg", 0}, {"block", -1}}, "block: expected a non-negative integer"},
      {{{"kind", "cc_find"}, {"dg", 0}, {"block", 7}, {"count", 8193}},
       "count: expected 1 to 8192"},
      {{{"kind", "rate"}, {"sectors_per_step", 0}}, "sectors_per_step: expected 1 to"},
      {{{"kind", "stall_warp"}, {"grid", 2}, {"block", 4}, {"warp", 0}, {"stalled", true}},
       "block: expected 0 to 3, got 4"},
      {{{"kind", "fail_drive"}, {"instance", 1}, {"extra", 1}}, "extra: unknown member"},
      {{{"kind", "reboot"}}, "kind: unknown request 'reboot'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    if (std::string(c.error).empty()) {
      EXPECT_NO_THROW(check_gpu_request(c.request));
      continue;
    }
    // Caught by hand because the text matters as well as the type; an exception of another type
    // escapes and fails the test.
    try {
      check_gpu_request(c.request);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// Calls the poll directly, with no grid running, so that what each request left in the control can
// be read before a kernel consumes it.
TEST(GpuRequest, PollTakesWaitingRequestsOnceAndAppliesThemInOrder) {
  TempMachine tm;
  auto machine = Machine::open(tm.root());
  post_gpu_request(machine->state(), {{"kind", "fail_drive"}, {"instance", 3}});
  post_gpu_request(machine->state(), {{"kind", "missing_drive"}, {"instance", 4}});
  post_gpu_request(machine->state(), {{"kind", "cc_find"}, {"dg", 2}, {"block", 9}, {"count", 5}});
  post_gpu_request(machine->state(), {{"kind", "rate"}, {"sectors_per_step", 77}});
  post_gpu_request(
      machine->state(),
      {{"kind", "stall_warp"}, {"grid", 1}, {"block", 0}, {"warp", 5}, {"stalled", true}});
  // A refused request must leave nothing behind: the count below stays at the 5 valid ones.
  EXPECT_THROW(post_gpu_request(machine->state(), {{"kind", "fail_drive"}}), std::invalid_argument);
  EXPECT_EQ(waiting_gpu_requests(machine->state()).size(), 5u);

  QueueKernelControl c;
  // With an interval of 0 the second poll below looks at the state again instead of being held
  // back by the 10 ms default.
  auto poll = machine_request_poll(machine, std::chrono::milliseconds(0));
  poll(c);
  EXPECT_TRUE(waiting_gpu_requests(machine->state()).empty());
  QueueKernelControl::Pending p = c.take_pending();
  // Pairs of instance and state in posting order: drive 3 failed (3), then drive 4 missing (6).
  // The order matters because the grid stores them one after another, so the last state for a
  // drive wins.
  EXPECT_EQ(p.drive_states, (std::vector<std::pair<unsigned, std::uint32_t>>{{3, 3}, {4, 6}}));
  // Planted units, the rate and stalled warps act on the control at once and are not part of
  // Pending, so take_pending leaves them in place.
  EXPECT_EQ(c.cc_planted(2), 5u);
  EXPECT_EQ(c.cc_units(2, 0, 100, 100), (std::vector<std::uint64_t>{9, 10, 11, 12, 13}));
  EXPECT_EQ(c.sectors_per_step.load(), 77u);
  EXPECT_TRUE(c.stalled(1, 0, 5));
  poll(c);  // nothing new
  // Units form a set, so planting 9 to 13 again would still count 5; the empty drive_states below
  // is what shows that nothing was applied twice.
  EXPECT_EQ(c.cc_planted(2), 5u);
  EXPECT_TRUE(c.take_pending().drive_states.empty());
}

TEST(GpuRequest, ReachTheRunningGridsOfTheMachinesEmulator) {
  InitOptions o;
  o.nvme_count = 0;
  o.from = json{{"gpu",
                 {{"devices", {{{"memory_mib", 256}}}},
                  {"kernels", {{"step_ms", 1}, {"sectors_per_step", 8}}}}}};
  TempMachine tm(o);
  auto machine = Machine::open(tm.root());
  auto emu = make_machine_emulator(machine);
  testing::RunningGrids grids(*emu);
  // Posted before the launch, so the requests wait in the state. The primary grid polls before its
  // background work in a step, so unit 40 is planted before the check begins.
  post_gpu_request(machine->state(), {{"kind", "fail_drive"}, {"instance", 3}});
  post_gpu_request(machine->state(), {{"kind", "dma_errors"}, {"instance", 5}, {"count", 2}});
  post_gpu_request(machine->state(), {{"kind", "cc_find"}, {"dg", 0}, {"block", 40}});
  grids.launch(testing::dg_record(2, 2, 64, 2));  // RAID1, 512 sectors at 8 a step
  // The entry carries 2 in its top byte and the unit, 40, in the low 56 bits.
  EXPECT_EQ(grids.follow(), (std::vector<std::uint64_t>{2ull << 56 | 40}));
  // The position is held at the end of the pass: 64 blocks x 8 = 512 sectors.
  EXPECT_EQ(grids.load<std::uint64_t>(2736), 512u);
  // Drive states and DMA error counts are arrays of 4-byte words indexed by instance, here 3 and
  // 5.
  EXPECT_EQ(grids.load<std::uint32_t>(2320 + 4 * 3), 3u);
  EXPECT_EQ(grids.load<std::uint32_t>(3804 + 4 * 5), 2u);
  EXPECT_TRUE(waiting_gpu_requests(machine->state()).empty());
}

}  // namespace
}  // namespace simhost::gpu
