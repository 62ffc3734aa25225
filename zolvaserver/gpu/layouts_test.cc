// Byte layouts shared with the driver and the kernels: queue-pair entries, IPC page offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/ipc_page.h"
#include "zolvaserver/gpu/shared_layouts.h"

namespace zolva {
namespace {

TEST(Layouts, QueuePairEntryBytes) {
  // The queue-pair table is shared by the whole process, so it starts from its reset bytes, 0xFF.
  // The areas get other fills so that zeroing them shows.
  reset_nvme_qps();
  std::vector<unsigned char> sq(65536, 0xAB), cq(16384, 0xCD), sq2(32768, 0x11), cq2(8192, 0x22);
  const DmaRecord db{0x7000'0000, 0xE000'0000'0000, 0x9000};
  const DmaRecord s{reinterpret_cast<std::uint64_t>(sq.data()), 0xE000'0001'0000, 0x1'0000};
  const DmaRecord c{reinterpret_cast<std::uint64_t>(cq.data()), 0xE000'0002'0000, 0x2'0000};
  // Group entries follow the 32 * 65 = 2080 drive entries, 128 to a device with queue numbers from
  // 1: 2080 + 3 * 128 + 127 = 2591.
  const unsigned entry = qp::dg_entry(3, 128);
  EXPECT_EQ(entry, 2591u);
  // Queue 1 with a stride of 4 puts the tail doorbell at 2 * 1 * 4 = 8 and the head doorbell at (2
  // * 1 + 1) * 4 = 12, in both the device and the host view of the page.
  init_nvme_qp(entry, 1, 4, db, s, c, 0);
  const unsigned char* e = nvme_qps().data() + entry * qp::kEntryBytes;
  EXPECT_EQ(load_le<std::uint64_t>(e, 0), 0x1'0000u);
  EXPECT_EQ(load_le<std::uint64_t>(e, 8), 0xE000'0000'0000u + 8);  // tail doorbell: page + 2qs
  EXPECT_EQ(load_le<std::uint64_t>(e, 16), 0x7000'0000u + 8);
  EXPECT_EQ(load_le<std::uint32_t>(e, 24), 0u);
  EXPECT_EQ(load_le<std::uint32_t>(e, 28), 0u);
  EXPECT_EQ(load_le<std::uint64_t>(e, 32), 0x2'0000u);
  EXPECT_EQ(load_le<std::uint64_t>(e, 40), 0xE000'0000'0000u + 12);  // head doorbell
  EXPECT_EQ(load_le<std::uint64_t>(e, 48), 0x7000'0000u + 12);
  EXPECT_EQ(load_le<std::uint32_t>(e, 56), 0u);
  EXPECT_EQ(load_le<std::uint32_t>(e, 60), 0u);
  EXPECT_EQ(load_le<std::uint64_t>(e, 64), s.device);
  EXPECT_EQ(load_le<std::uint64_t>(e, 72), s.host);
  EXPECT_EQ(load_le<std::uint64_t>(e, 80), c.device);
  EXPECT_EQ(load_le<std::uint64_t>(e, 88), c.host);
  EXPECT_EQ(load_le<std::uint16_t>(e, 96), 1u);
  EXPECT_EQ(e[98], 0xFF);  // not written at set-up
  EXPECT_EQ(e[99], 1);
  for (int i = 100; i < 128; ++i) EXPECT_EQ(e[i], 0xFF) << i;
  // The whole of both areas is cleared. NVMe tells a new completion by its phase bit, so stale
  // bytes in the completion queue could pass for completions.
  EXPECT_EQ(std::count(sq.begin(), sq.end(), 0), 65536);
  EXPECT_EQ(std::count(cq.begin(), cq.end(), 0), 16384);
  // The neighbours stay untouched.
  EXPECT_EQ(nvme_qps()[(entry - 1) * qp::kEntryBytes + 99], 0xFF);

  // A drive queue: smaller areas, the driver's stride; only its own areas are zeroed.
  std::vector<unsigned char> big(65536, 0x33);
  // The buffer is twice the 32768 bytes a drive's submission queue takes, so a clear that runs too
  // far lands in the 0x33 fill and not outside the vector.
  const DmaRecord s2{reinterpret_cast<std::uint64_t>(big.data()), 0xE100'0000'0000, 0x3'0000};
  const DmaRecord c2{reinterpret_cast<std::uint64_t>(cq2.data()), 0xE200'0000'0000, 0x4'0000};
  init_nvme_qp(qp::pd_entry(31, 65), 65, 16, db, s2, c2, 1);
  const unsigned char* d = nvme_qps().data() + qp::pd_entry(31, 65) * qp::kEntryBytes;
  EXPECT_EQ(qp::pd_entry(31, 65), 2079u);
  // With a stride of 16, queue 65 has its tail at 130 * 16 = 2080 and its head at 131 * 16 = 2096.
  EXPECT_EQ(load_le<std::uint64_t>(d, 16), 0x7000'0000u + 2 * 65 * 16);
  EXPECT_EQ(load_le<std::uint64_t>(d, 48), 0x7000'0000u + 131 * 16);
  EXPECT_EQ(load_le<std::uint16_t>(d, 96), 65u);
  EXPECT_EQ(big[32767], 0);
  EXPECT_EQ(big[32768], 0x33);
  reset_nvme_qps();
}

// The last queue of one drive is followed directly by the first of the next, and the last drive by
// the first group entry. 331776 bytes hold 2592 entries of 128 bytes: 2080 for drives and 4 * 128
// for groups.
TEST(Layouts, QueueEntryNumbersDoNotOverlap) {
  EXPECT_EQ(qp::pd_entry(0, 65) + 1, qp::pd_entry(1, 1));
  EXPECT_EQ(qp::pd_entry(31, 65) + 1, qp::dg_entry(0, 1));
  EXPECT_EQ(qp::dg_entry(0, 1), 2080u);
  EXPECT_EQ(qp::kTableBytes, 331776u);
}

// The numbers are written out, not derived from the constants, so that moving a word in the header
// fails here. Heartbeats are 4 bytes each: primary (15, 5) is number 15 * 6 + 5 = 95, secondary
// (3, 31) is number 3 * 32 + 31 = 127.
TEST(Layouts, IpcPageOffsets) {
  struct Case {
    std::size_t got, want;
  } cases[] = {
      {ipc::kPendingDgTable, 1152},
      {ipc::kRequestedVersion, 2304},
      {ipc::kAppliedVersion, 2312},
      {ipc::kPdState, 2320},
      {ipc::kPdRebuildPos, 2448},
      {ipc::kRebuildInstances, 2704},
      {ipc::kOpCurrent, 2736},
      {ipc::kOpEnd, 2744},
      {ipc::kOpDg, 2752},
      {ipc::kCcEventsWaiting, 2754},
      {ipc::kRebuildCount, 2756},
      {ipc::primary_heartbeat(0, 0), 2760},
      {ipc::primary_heartbeat(15, 5), 2760 + 4 * 95},
      {ipc::secondary_heartbeat(0, 0), 3144},
      {ipc::secondary_heartbeat(3, 31), 3144 + 4 * 127},
      {ipc::kPrimaryBlockBytes, 3656},
      {ipc::kSecondaryWarpBytes, 3672},
      {ipc::kPrimaryBlocks, 3800},
      {ipc::kDmaErrors, 3804},
      {ipc::kAssert, 3932},
      {ipc::kAssertHandled, 3936},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Regions end where the next begins.
  EXPECT_EQ(ipc::primary_heartbeat(15, 5) + 4, ipc::kSecondaryHeartbeat);
  EXPECT_EQ(ipc::kSecondaryWarpBytes + 128, 3800u);
  EXPECT_EQ(ipc::kDmaErrors + 4 * 32, ipc::kAssert);

  // The page view makes atomic accesses of up to 8 bytes, which need natural alignment; a plain
  // char array does not promise it.
  alignas(8) unsigned char page[4096];
  std::memset(page, 0x5A, sizeof page);
  IPCPage p(page);
  p.reset();
  // Zero is a valid group number, so a cleared page alone would report group 0; reset writes -1
  // after the clear.
  EXPECT_EQ(p.load<std::int16_t>(ipc::kOpDg), -1);
  EXPECT_EQ(page[2752], 0xFF);
  EXPECT_EQ(page[2753], 0xFF);
  EXPECT_EQ(page[0], 0);
  EXPECT_EQ(page[4095], 0);
  p.store<std::uint64_t>(ipc::kRequestedVersion, 0x0102030405060708);
  EXPECT_EQ(page[2304], 0x08);  // little-endian
  EXPECT_EQ(p.requested_version(), 0x0102030405060708u);
}

// The GPU turns the background report from one group to the next (group word to -1, the
// group's words, then its id): a reading during which the group word changed is made again, so
// every reading is one group's. (The test's writer uses a new id at each turn: a reading that
// lasted through a whole round of turns back to the same group, which the GPU's pace of turns
// rules out, is not what is tested here.)
TEST(Layouts, BackgroundReportIsOneGroupsWhileTheGpuTurnsIt) {
  alignas(8) unsigned char page[4096];
  IPCPage p(page);
  p.reset();
  EXPECT_EQ(p.background_report().dg, -1);

  // Between 1 and 32, so the count never exceeds the report's instance array and the check below
  // can index by it.
  auto count_of = [](int g) { return g % 32 + 1; };
  auto instance = [](int g, int k) { return static_cast<std::uint8_t>((g + k) & 0xFF); };
  auto write_group = [&](std::int16_t g) {
    // Each store is a release and each load an acquire: a reader that sees one of the new words
    // also sees this -1 or a later id when it reads the group word again, and so rejects the mix.
    p.store<std::int16_t>(ipc::kOpDg, -1);
    p.store<std::uint64_t>(ipc::kOpCurrent, 1000u * g + 1);
    p.store<std::uint64_t>(ipc::kOpEnd, 1000u * g + 2);
    p.store<std::int32_t>(ipc::kRebuildCount, count_of(g));
    for (int k = 0; k < count_of(g); ++k)
      p.store<std::uint8_t>(ipc::kRebuildInstances + static_cast<std::size_t>(k), instance(g, k));
    p.store<std::int16_t>(ipc::kOpDg, g);
  };
  // Group 2 gives 2 % 32 + 1 = 3 instances, numbered 2, 3 and 4.
  write_group(2);
  BackgroundReport r = p.background_report();
  EXPECT_EQ(r.dg, 2);
  EXPECT_EQ(r.cur, 2001u);
  EXPECT_EQ(r.end, 2002u);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.instances[2], 4u);

  std::atomic<bool> done{false};
  std::thread gpu([&] {
    // The remainder keeps the id non-negative and within 16 bits, so -1 stays the mark of a turn
    // in progress.
    for (int turn = 0; !done.load(); ++turn) write_group(static_cast<std::int16_t>(turn % 30000));
  });
  int read = 0;
  bool consistent = true;
  for (int i = 0; i < 200000 && consistent; ++i) {
    r = p.background_report();
    // No group is a valid answer here: the group word was -1, or eight attempts in a row were
    // torn.
    if (r.dg < 0) continue;
    ++read;
    consistent =
        r.cur == 1000u * r.dg + 1 && r.end == 1000u * r.dg + 2 && r.count == count_of(r.dg);
    for (int k = 0; consistent && k < r.count; ++k)
      consistent = r.instances[static_cast<std::size_t>(k)] == instance(r.dg, k);
    // A non-fatal check, since returning from the test before the join would destroy a running
    // thread and end the process. The loop stops at the first bad reading.
    EXPECT_TRUE(consistent) << "reading " << i << " of group " << r.dg << ": " << r.cur << "/"
                            << r.end << ", " << r.count << " instances";
  }
  done = true;
  gpu.join();
  // Without this the test would pass even if every reading had been skipped.
  EXPECT_GT(read, 0);
}

// The size depends only on the index, so the cases sit where it changes. The 65536, 16384, 32768
// and 8192 bytes equal the queue areas used in the queue-pair test.
TEST(Layouts, PreallocEntrySizes) {
  EXPECT_EQ(prealloc::entry_bytes(0), 4096u);
  EXPECT_EQ(prealloc::entry_bytes(1), 65536u);
  EXPECT_EQ(prealloc::entry_bytes(512), 65536u);
  EXPECT_EQ(prealloc::entry_bytes(513), 16384u);
  EXPECT_EQ(prealloc::entry_bytes(1025), 32768u);
  EXPECT_EQ(prealloc::entry_bytes(3104), 32768u);
  EXPECT_EQ(prealloc::entry_bytes(3105), 8192u);
  EXPECT_EQ(prealloc::entry_bytes(5185), 4096u);
  EXPECT_EQ(prealloc::entry_bytes(5220), 4096u);
}

}  // namespace
}  // namespace zolva
