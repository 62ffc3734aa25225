// f81 accepts the tables the host set-up writes and stops the device on a wrong one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/gpu_queue_module.h"
#include "simhost/gpu/testing/test_support.h"

namespace simhost::gpu {
namespace {

using namespace zolva::gpu;
using testing::PageBuffer;

// Four different values, so mixed-up fields change the result. The page-address tables come to 4 -
// 1 = 3 and 8 - 2 = 6 pages.
constexpr std::uint32_t kKernPages = 4, kGpuPages = 8, kA = 1, kB = 2;

// The tables of a two-node pool (ids 3 and 7) with one set-up drive queue, written the way the
// host set-up writes them. Tests break one thing between build() and upload().
struct Tables {
  // Starts as a valid empty set: no nodes, offsets all -1, and 2592 x 128 = 331776 bytes of 0xFF,
  // which means no queue is set up. The emulator is held by reference and must outlive this
  // object.
  explicit Tables(Emulator& e)
      : emu(e), pool(4264, 0), offs(512, -1), ktbl(128, 0), gtbl(128, 0), qps(331776, 0xFF) {}

  // Registers a new host buffer and returns its device address. The buffer stays owned by host,
  // and host.back() is the one registered last; build() and one of the broken cases depend on
  // that.
  void* reg(std::size_t bytes) {
    host.push_back(std::make_unique<PageBuffer>(bytes));
    EXPECT_EQ(emu.cudaHostRegister(host.back()->get(), bytes, 3), cudaSuccess);
    void* d = nullptr;
    EXPECT_EQ(emu.cudaHostGetDevicePointer(&d, host.back()->get(), 0), cudaSuccess);
    return d;
  }
  void* dev(std::size_t bytes) {
    void* d = nullptr;
    EXPECT_EQ(emu.cudaMalloc(&d, bytes), cudaSuccess);
    return d;
  }
  template <class T>
  void put(std::vector<unsigned char>& b, std::size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
  }

  void build() {
    put<std::uint32_t>(pool, 0, 2);
    put<std::uint32_t>(pool, 4, kA);
    put<std::uint32_t>(pool, 8, kB);
    put<std::uint32_t>(pool, 12, kKernPages);
    put<std::uint32_t>(pool, 16, kGpuPages);
    pool[36] = 3;
    pool[37] = 7;
    for (unsigned j : {3u, 7u}) {
      // Invented physical addresses: 0x300000000 for node 3 and 0x700000000 for node 7, with the
      // GPU pool 0x10000000 above. No memory has to exist there, since they serve only to form the
      // offsets and cancel out when f81 adds them.
      const std::uint64_t kphys = 0x100000000ull * j, gphys = kphys + 0x10000000;
      put<std::uint64_t>(pool, 168 + 8 * j, kphys);
      put<std::uint64_t>(pool, 1192 + 8 * j, gphys);
      auto k = reinterpret_cast<std::int64_t>(reg(kKernPages * 4096));
      // Device address less physical address, so that physical + offset leads back to the
      // registered buffer.
      offs[j] = k - static_cast<std::int64_t>(kphys);
      // The same buffer seen from the host. It has to be taken before the next reg() call, which
      // makes host.back() another buffer.
      offs[128 + j] =
          reinterpret_cast<std::int64_t>(host.back()->get()) - static_cast<std::int64_t>(kphys);
      auto g = reinterpret_cast<std::int64_t>(reg(kGpuPages * 4096));
      offs[256 + j] = g - static_cast<std::int64_t>(gphys);
      offs[384 + j] =
          reinterpret_cast<std::int64_t>(host.back()->get()) - static_cast<std::int64_t>(gphys);
      // Exactly the size f81 computes, 3 x 4096 = 12288 bytes, so a table any smaller would fail
      // the check.
      ktbl[j] = reinterpret_cast<std::uint64_t>(dev((kKernPages - kA) * 4096));
      gtbl[j] = reinterpret_cast<std::uint64_t>(dev((kGpuPages - kB) * 4096));
    }
    // Drive instance 0, queue 1 (entry 0), queues in device memory, doorbells in a mapped page.
    auto doorbells = reinterpret_cast<std::uint64_t>(reg(4096));
    // Entry 0 is the slot of queue id 1. The two 4-byte doorbells sit side by side at 8 and 12 in
    // the registered page.
    set_queue(0, 1, reinterpret_cast<std::uint64_t>(dev(32768)),
              reinterpret_cast<std::uint64_t>(dev(8192)), doorbells + 8, doorbells + 12);
  }
  void set_queue(unsigned entry, std::uint16_t qid, std::uint64_t sq, std::uint64_t cq,
                 std::uint64_t sq_db, std::uint64_t cq_db) {
    unsigned char* e = qps.data() + 128 * entry;
    // Clears the first 100 of the 128 bytes and leaves the rest as they were. Byte 99 falls into
    // the cleared part, so the mark that the entry is set up has to be written afterwards.
    std::memset(e, 0, 100);
    std::memcpy(e + 8, &sq_db, 8);
    std::memcpy(e + 40, &cq_db, 8);
    std::memcpy(e + 64, &sq, 8);
    std::memcpy(e + 80, &cq, 8);
    std::memcpy(e + 96, &qid, 2);
    e[99] = 1;
  }

  // Copies the tables to their symbols, runs f81 as the set-up does and answers what the next
  // runtime call of the host sees.
  cudaError_t upload_and_check() {
    EXPECT_EQ(emu.cudaMemcpyToSymbol("dma_pool", pool.data(), pool.size()), cudaSuccess);
    // Byte sizes, not element counts: 512 x 8 here and 128 x 8 = 1024 for the two address tables.
    EXPECT_EQ(emu.cudaMemcpyToSymbol("addr_offs", offs.data(), 4096), cudaSuccess);
    EXPECT_EQ(emu.cudaMemcpyToSymbol("nvme_qps", qps.data(), qps.size()), cudaSuccess);
    EXPECT_EQ(emu.cudaMemcpyToSymbol("kern_paddr_tbls", ktbl.data(), 1024), cudaSuccess);
    EXPECT_EQ(emu.cudaMemcpyToSymbol("gpu_paddr_tbls", gtbl.data(), 1024), cudaSuccess);
    EXPECT_EQ(emu.cudaMemcpyToSymbol("bar1_page_nr", &bar1_pages, 8), cudaSuccess);
    EXPECT_EQ(emu.cudaMemcpyToSymbol("bar1_paddr_tbl", &bar1_table, 8), cudaSuccess);
    // The launch is expected to succeed even with a broken table; the fault shows up in the
    // synchronisation that follows.
    EXPECT_EQ(emu.cudaLaunchKernel("f81", dim3(4), dim3(512), nullptr, 0, nullptr), cudaSuccess);
    return emu.cudaDeviceSynchronize();
  }

  Emulator& emu;
  std::vector<unsigned char> pool;
  std::vector<std::int64_t> offs;
  std::vector<std::uint64_t> ktbl, gtbl;
  std::vector<unsigned char> qps;
  // Both 0 is the valid state without BAR1 pages, so the cases that do not touch them pass this
  // check.
  std::uint64_t bar1_pages = 0, bar1_table = 0;
  // Keeps the registered buffers alive until f81 has run. Freed earlier, the addresses in the
  // tables would no longer refer to them.
  std::vector<std::unique_ptr<PageBuffer>> host;
};

// Puts the emulator and a complete set of tables together. emu is declared before t because t is
// constructed with a reference to it and has to be destroyed first.
struct Rig {
  Rig() : emu(testing::small_config(), make_gpu_queue_module()), t(emu) {
    // The device and its host-mapping flag are set before build(), which registers host memory and
    // asks for its device address.
    EXPECT_EQ(emu.cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(emu.cudaSetDeviceFlags(cudaDeviceMapHost), cudaSuccess);
    t.build();
  }
  Emulator emu;
  Tables t;
};

TEST(F81, AcceptsTheTablesOfTheSetUp) {
  Rig s;
  EXPECT_EQ(s.t.upload_and_check(), cudaSuccess);
  EXPECT_EQ(s.emu.sticky_error(0), 0);
  EXPECT_TRUE(s.emu.violations().empty());
}

TEST(F81, AcceptsAnEmptyPool) {
  Rig s;
  // Resets the pool tables after build() has filled them. Queue entry 0 stays set up, so the run
  // still checks a real queue beside the empty pool.
  s.t.pool.assign(4264, 0);
  s.t.offs.assign(512, -1);
  s.t.ktbl.assign(128, 0);
  s.t.gtbl.assign(128, 0);
  EXPECT_EQ(s.t.upload_and_check(), cudaSuccess);
}

TEST(F81, StopsTheDeviceOnAWrongTable) {
  struct Case {
    const char* what;
    std::function<void(Tables&)> breakit;
    cudaError_t want;
    const char* says;
  } cases[] = {
      {"129 nodes", [](Tables& t) { t.put<std::uint32_t>(t.pool, 0, 129); }, cudaErrorAssert,
       "dma_pool has 129 nodes"},
      {"node id 128", [](Tables& t) { t.pool[37] = 128; }, cudaErrorAssert, "has id 128"},
      {"node id twice", [](Tables& t) { t.pool[37] = 3; }, cudaErrorAssert, "has id 3"},
      {"negative table size", [](Tables& t) { t.put<std::uint32_t>(t.pool, 4, 5); },
       cudaErrorAssert, "negative page-address table size"},
      {"node without offset", [](Tables& t) { t.offs[7] = -1; }, cudaErrorAssert,
       "no mapping for pool node 7"},
      {"offset for an absent node", [](Tables& t) { t.offs[5] = 0; }, cudaErrorAssert,
       "pool node 5, which dma_pool does not list"},
      {"host offset where the device offset belongs",
       [](Tables& t) { t.offs[3] = t.offs[128 + 3]; }, cudaErrorIllegalAddress,
       "kernel pool node 3"},
      {"GPU node one page short", [](Tables& t) { t.offs[256 + 7] += 4096; },
       cudaErrorIllegalAddress, "GPU pool node 7"},
      {"missing page table", [](Tables& t) { t.ktbl[3] = 0; }, cudaErrorAssert,
       "kern_paddr_tbls[3] is 0"},
      {"page table too small",
       [](Tables& t) { t.gtbl[7] = reinterpret_cast<std::uint64_t>(t.dev(4096)); },
       cudaErrorIllegalAddress, "page-address table of GPU pool node 7"},
      {"queue id of another slot",
       [](Tables& t) {
         // Entry 0 wants queue id 1, so 2 belongs to the next slot.
         std::uint16_t q = 2;
         std::memcpy(t.qps.data() + 96, &q, 2);
       },
       cudaErrorAssert, "nvme_qps entry 0"},
      {"host address of a queue",
       [](Tables& t) {
         // The last buffer build() registers is the doorbell page. Its host address stands in for
         // the submission queue at byte 64, where f81 needs a device address.
         auto h = reinterpret_cast<std::uint64_t>(t.host.back()->get());
         std::memcpy(t.qps.data() + 64, &h, 8);
       },
       cudaErrorIllegalAddress, "nvme_qps entry 0 submission queue"},
      {"drive-group queue of drive size",
       [](Tables& t) {
         const auto& e = t.qps;
         std::uint64_t sq, cq, sdb, cdb;
         std::memcpy(&sq, e.data() + 64, 8);
         std::memcpy(&cq, e.data() + 80, 8);
         std::memcpy(&sdb, e.data() + 8, 8);
         std::memcpy(&cdb, e.data() + 40, 8);
         // Entry 2080 is the first group slot and wants queue id 1, so the id passes. The
         // submission queue borrowed from entry 0 has 32768 bytes, but a group queue must be
         // reachable for 65536.
         t.set_queue(2080, 1, sq, cq, sdb, cdb);
       },
       cudaErrorIllegalAddress, "nvme_qps entry 2080 submission queue"},
      {"BAR1 table without pages", [](Tables& t) { t.bar1_table = 8; }, cudaErrorAssert,
       "bar1_paddr_tbl set without BAR1 pages"},
  };
  for (const Case& c : cases) {
    // A new emulator for each case, because the error is sticky and would show up again in the
    // next one.
    Rig s;
    c.breakit(s.t);
    EXPECT_EQ(s.t.upload_and_check(), c.want) << c.what;
    EXPECT_EQ(s.emu.sticky_error(0), c.want) << c.what;
    const auto v = s.emu.violations();
    // One broken table must give exactly one report: the run stops at the first finding. The fatal
    // check also guards the access to v[0].
    ASSERT_EQ(v.size(), 1u) << c.what;
    // Looks for a part of the message, which shows that the intended check fired and not another
    // one with the same error code.
    EXPECT_NE(v[0].find(c.says), std::string::npos) << c.what << ": " << v[0];
  }
}

}  // namespace
}  // namespace simhost::gpu
