// DMA space set-up over the emulated GPU and a fake driver arena: address-offset table,
// accessors, rollback on failure, pool-description checks.
#include "zolvaserver/gpu/dma_space.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zolvaserver/gpu/ipc_page.h"
#include "zolvaserver/gpu/testing/engine_test_util.h"
#include "zolvaserver/gpu/testing/fake_kernel_memory_test_util.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva {
namespace {

using testing::EmulatedGpu;
using testing::FakeKernelMemory;
using testing::LogCapture;

// The emulated GPU is declared first because the constructor body already creates a device on it.
// Destruction runs in reverse, so gpu_ goes while the emulator and the arena still exist, as
// ~GPUDevice makes runtime calls.
class DmaSpaceTest : public ::testing::Test {
 protected:
  DmaSpaceTest() : km_(std::make_shared<FakeKernelMemory>(192ull << 20)) {
    gpu_ = GPUDevice::create(km_, 0);
  }
  EmulatedGpu g_;
  std::shared_ptr<FakeKernelMemory> km_;
  std::shared_ptr<GPUDevice> gpu_;
};

TEST_F(DmaSpaceTest, SetUpMapsPoolsAndQueueMemory) {
  ASSERT_TRUE(gpu_);
  km_->make_pool(2, 4, 8, 3, 6, 5);  // ids 5 and 6
  km_->make_prealloc();
  LogCapture log;
  auto s = setup_dma_pools(km_, gpu_);
  ASSERT_TRUE(s) << log.text();
  const auto& offs = s->addr_offs();
  for (unsigned j = 0; j < 128; ++j) {
    const bool present = j == 5 || j == 6;
    // The table has four sections of 128 entries, indexed by node id: device and host offsets of
    // the kernel nodes, then device and host offsets of the GPU nodes. An id without a node holds
    // -1 in all four.
    for (unsigned base : {0u, 128u, 256u, 384u}) {
      if (!present) {
        EXPECT_EQ(offs[base + j], -1) << base + j;
      }
    }
    if (!present) continue;
    const std::uint64_t kp = load_le<std::uint64_t>(km_->pool.data(), pool::kKernPhys + 8 * j);
    const std::uint64_t gp = load_le<std::uint64_t>(km_->pool.data(), pool::kGpuPhys + 8 * j);
    // An offset is the mapped address minus the physical one and may be negative; the unsigned sum
    // wraps back to the right value. With physical 0x9000 and host 0x5000 the offset is -0x4000,
    // and 0x9000 plus its 64-bit unsigned form gives 0x5000.
    EXPECT_EQ(static_cast<std::uint64_t>(offs[128 + j]) + kp,
              reinterpret_cast<std::uint64_t>(km_->host_of(kp)));
    EXPECT_EQ(static_cast<std::uint64_t>(offs[384 + j]) + gp,
              reinterpret_cast<std::uint64_t>(km_->host_of(gp)));
    // The device offset reaches the node through the GPU: write there, read on the host.
    const std::uint32_t word = 0xC0FFEE00 + j;
    ASSERT_EQ(g_.emu.cudaMemcpy(reinterpret_cast<void*>(kp + offs[j]), &word, 4,
                                gpu::cudaMemcpyHostToDevice),
              gpu::cudaSuccess);
    EXPECT_EQ(load_le<std::uint32_t>(km_->host_of(kp), 0), word);
    // The device offset of the GPU node is checked only for differing from its host offset; a host
    // address stored in the device section would fail here.
    EXPECT_NE(offs[256 + j], offs[384 + j]);
  }
  EXPECT_TRUE(log.has("[debug] DMA Kern pool node 5: PGNR: 4, Kernel Address: 0x"));
  EXPECT_TRUE(log.has("[debug] DMA GPU pool node 6: PGNR: 8, Kernel Address: 0x"));
  EXPECT_EQ(std::memcmp(s->pool_info().data(), km_->pool.data(), pool::kSize), 0);

  auto phys = [&](std::size_t k) {
    return load_le<std::uint64_t>(km_->prealloc_table.data(), 8 * k);
  };
  EXPECT_EQ(s->ipc_page().physical, phys(0));
  // Queues count from 1, with 65 areas per instance, behind the IPC page and 1024 group areas:
  // 1025 + 65 * 31 + 65 - 1 = 3104 for the last drive SQ area. The CQ areas follow from 3105.
  EXPECT_EQ(s->pd_sq_area(31, 65).physical, phys(3104));
  EXPECT_EQ(s->pd_cq_area(31, 65).physical, phys(5184));
  EXPECT_EQ(s->pd_sq_area(0, 1).physical, phys(1025));
  // Group areas come in blocks of 128: 1 + 128 * 3 + 128 - 1 = 512, the entry just before the
  // first CQ area at 513.
  EXPECT_EQ(s->dg_sq_area(3, 128).physical, phys(512));
  EXPECT_EQ(s->dg_cq_area(3, 128).physical, phys(1024));
  EXPECT_EQ(s->dg_sq_area(0, 1).physical, phys(1));
  EXPECT_EQ(s->pd_doorbell_page(31).physical, phys(5216));
  EXPECT_EQ(s->dg_doorbell_page(3).physical, phys(5220));
  // Two nodes give four pool mappings, a kernel and a GPU piece each; the queue table adds entries
  // 0 to 5220.
  EXPECT_EQ(gpu_->mapped_count(), 4u + 5221u);

  // The IPC page as the service and the GPU see it.
  IPCPage page(s->ipc_page().host);
  page.reset();
  page.store<std::uint64_t>(ipc::kRequestedVersion, 7);
  std::uint64_t v = 0;
  // The literal 2304 pins where ipc::kRequestedVersion lies in the page, since the host stored the
  // value through the constant.
  ASSERT_EQ(g_.emu.cudaMemcpy(&v, reinterpret_cast<void*>(s->ipc_page().device + 2304), 8,
                              gpu::cudaMemcpyDeviceToHost),
            gpu::cudaSuccess);
  EXPECT_EQ(v, 7u);

  s.reset();
  EXPECT_EQ(km_->open_maps(), 0u);
  EXPECT_TRUE(km_->bad_unmaps.empty());
  EXPECT_EQ(g_.emu.registration_count(), 0u);
  EXPECT_EQ(gpu_->mapped_count(), 0u);
}

// With no pool nodes the set-up still succeeds on the queue memory alone, which is enough to show
// that the emulator tells host and device addresses apart.
TEST_F(DmaSpaceTest, HostAddressUsedAsDeviceAddressIsCaught) {
  km_->make_pool(0, 4, 8, 3, 6);
  km_->make_prealloc();
  auto s = setup_dma_pools(km_, gpu_);
  ASSERT_TRUE(s);
  const std::uint64_t word = 1;
  // The host address of the IPC page is no device address.
  EXPECT_NE(g_.emu.cudaMemcpy(reinterpret_cast<void*>(s->ipc_page().host), &word, 8,
                              gpu::cudaMemcpyHostToDevice),
            gpu::cudaSuccess);
  EXPECT_FALSE(g_.emu.violations().empty());
}

// Driver maps count from 1: the kernel and GPU pieces of the first node, then those of the second,
// so 5 is the IPC page and 4 + 5221 = 5225 the last doorbell page. Wherever the failure falls, the
// earlier maps and registrations must be gone.
TEST_F(DmaSpaceTest, FailureInTheQueueTableRollsEverythingBack) {
  struct Case {
    std::uint64_t fail_at;  // nth driver map
    const char* line;
  } cases[] = {
      {1, "[error] Failed to map Kern DMA pools from kernel"},
      {2, "[error] Failed to map GPU DMA pools from kernel"},
      {4, "[error] Failed to map GPU DMA pools from kernel"},
      {5, "[error] GPUDevice: failed to mmap"},     // the IPC page
      {2000, "[error] GPUDevice: failed to mmap"},  // mid-table
      {5225, "[error] GPUDevice: failed to mmap"},  // the last doorbell page
  };
  km_->make_pool(2, 4, 8, 3, 6);
  km_->make_prealloc();
  for (const Case& c : cases) {
    // The failure point is an ordinal among the driver maps, so the count restarts for each case.
    km_->map_calls = 0;
    km_->fail_map_at = c.fail_at;
    LogCapture log;
    EXPECT_FALSE(setup_dma_pools(km_, gpu_)) << c.fail_at;
    EXPECT_TRUE(log.has(c.line)) << c.fail_at << log.text().substr(0, 400);
    EXPECT_EQ(km_->open_maps(), 0u) << c.fail_at;
    EXPECT_EQ(g_.emu.registration_count(), 0u) << c.fail_at;
    EXPECT_EQ(gpu_->mapped_count(), 0u) << c.fail_at;
  }
  km_->fail_map_at = 0;
  km_->prealloc_table.clear();
  LogCapture log;
  EXPECT_FALSE(setup_dma_pools(km_, gpu_));
  EXPECT_TRUE(log.has("[error] Failed to get DMA addrs from kernel"));
  EXPECT_EQ(km_->open_maps(), 0u);
  EXPECT_TRUE(km_->bad_unmaps.empty());
}

// Poisons the context, resets the device and checks the two-step recovery: reset_device registers
// the ranges again, then refresh_device_addresses brings the space's records and pool offsets up
// to date.
TEST_F(DmaSpaceTest, GpuResetGivesEveryPieceANewDeviceAddress) {
  km_->make_pool(1, 4, 8, 3, 6, 6);  // node id 6
  km_->make_prealloc();
  auto s = setup_dma_pools(km_, gpu_);
  ASSERT_TRUE(s);
  const std::size_t mapped = gpu_->mapped_count();
  const DmaRecord ipc_before = s->ipc_page();
  const DmaRecord sq_before = s->pd_sq_area(3, 2);
  const std::int64_t kern_before = s->addr_offs()[6];
  IPCPage page(ipc_before.host);
  page.reset();
  page.store<std::uint64_t>(ipc::kRequestedVersion, 41);
  // All ones stands for a failed copy, so a refused read cannot pass for the stored 41.
  auto device_word = [&](std::uint64_t device) {
    std::uint64_t v = 0;
    const gpu::cudaError_t e =
        g_.emu.cudaMemcpy(&v, gpu::as_pointer(device), 8, gpu::cudaMemcpyDeviceToHost);
    return e == gpu::cudaSuccess ? v : ~0ull;
  };
  // A sticky error: every later call answers it, whatever the address.
  EXPECT_NE(device_word(ipc_before.host), 41u);
  ASSERT_EQ(g_.emu.sticky_error(0), gpu::cudaErrorIllegalAddress);
  EXPECT_EQ(device_word(ipc_before.device + ipc::kRequestedVersion), ~0ull);

  // A reset the device refuses leaves it poisoned; the next one clears it.
  g_.emu.add_fault({"cudaDeviceReset", "", 1, 1, 999});
  {
    LogCapture log;
    EXPECT_EQ(gpu_->reset_device(), -5);
    EXPECT_TRUE(log.has("[error] Failed to reset the GPU: unknown error")) << log.text();
    EXPECT_EQ(g_.emu.sticky_error(0), gpu::cudaErrorIllegalAddress);
  }
  ASSERT_EQ(gpu_->reset_device(), 0);
  EXPECT_EQ(g_.emu.sticky_error(0), 0);
  EXPECT_EQ(gpu_->mapped_count(), mapped);
  // The count equals the mappings, not twice that: the reset dropped the old registrations and
  // reset_device made each one again.
  EXPECT_EQ(g_.emu.registration_count(), mapped);
  // Until the space takes up the new addresses it still hands out the old ones.
  EXPECT_EQ(s->ipc_page(), ipc_before);
  ASSERT_EQ(s->refresh_device_addresses(), 0);

  const DmaRecord ipc_after = s->ipc_page();
  EXPECT_EQ(ipc_after.host, ipc_before.host);
  EXPECT_EQ(ipc_after.physical, ipc_before.physical);
  EXPECT_NE(ipc_after.device, ipc_before.device);
  EXPECT_EQ(ipc_after.device, gpu_->device_address(ipc_after.physical));
  // The 41 was written before the reset. It survives because the page is host memory; only the
  // address the GPU uses for it changed.
  EXPECT_EQ(device_word(ipc_after.device + ipc::kRequestedVersion), 41u);
  const DmaRecord sq_after = s->pd_sq_area(3, 2);
  EXPECT_NE(sq_after.device, sq_before.device);
  std::memcpy(gpu::as_pointer(sq_after.host), "queue-sq", 8);
  EXPECT_EQ(device_word(sq_after.device),
            load_le<std::uint64_t>(reinterpret_cast<const unsigned char*>("queue-sq"), 0));
  // The pool offsets lead to the nodes through the new context too.
  const std::int64_t kern_after = s->addr_offs()[6];
  EXPECT_NE(kern_after, kern_before);
  const std::uint64_t kp = load_le<std::uint64_t>(km_->pool.data(), pool::kKernPhys + 8 * 6);
  const std::uint32_t word = 0x5EED0006;
  ASSERT_EQ(
      g_.emu.cudaMemcpy(gpu::as_pointer(kp + kern_after), &word, 4, gpu::cudaMemcpyHostToDevice),
      gpu::cudaSuccess);
  EXPECT_EQ(load_le<std::uint32_t>(km_->host_of(kp), 0), word);
  // The event-list symbols of the new context answer.
  EXPECT_EQ(gpu_->clear_event_list(4), 0);
  EXPECT_EQ(g_.emu.sticky_error(0), 0);

  s.reset();
  EXPECT_EQ(km_->open_maps(), 0u);
  EXPECT_TRUE(km_->bad_unmaps.empty());
  EXPECT_EQ(g_.emu.registration_count(), 0u);
}

TEST_F(DmaSpaceTest, PoolDescriptionsTheDriverGotWrongAreRefused) {
  km_->make_prealloc();
  struct Case {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> spoil;
  } cases[] = {
      {"129 nodes", [](auto& p) { store_le<std::uint32_t>(p.data(), 0, 129); }},
      {"node id 128", [](auto& p) { p[pool::kNodeIds + 1] = 128; }},
      {"id twice", [](auto& p) { p[pool::kNodeIds + 1] = p[pool::kNodeIds]; }},
      {"table outside",
       [](auto& p) {
         const auto k = load_le<std::uint64_t>(p.data(), pool::kKernPhys);
         // The kernel node has 4 pages, so this address is the first byte past its end.
         store_le<std::uint64_t>(p.data(), pool::kKernTblPhys, k + 4 * 4096);
       }},
      {"table before node",
       [](auto& p) {
         const auto g = load_le<std::uint64_t>(p.data(), pool::kGpuPhys + 8);
         store_le<std::uint64_t>(p.data(), pool::kGpuTblPhys + 8, g - 4096);
       }},
      {"table bigger than node", [](auto& p) { store_le<std::uint32_t>(p.data(), 4, 5); }},
  };
  for (const Case& c : cases) {
    // The pool is rebuilt each time because spoil damages it, and it is checked as sound first, so
    // a refusal can only come from the one change made.
    km_->make_pool(2, 4, 8, 3, 6);
    EXPECT_EQ(check_pool_info(km_->pool.data()), "");
    c.spoil(km_->pool);
    EXPECT_NE(check_pool_info(km_->pool.data()), "") << c.what;
    LogCapture log;
    EXPECT_FALSE(setup_dma_pools(km_, gpu_)) << c.what;
    EXPECT_TRUE(log.has("[error] Failed to get DMA pool from kernel")) << c.what;
    EXPECT_EQ(km_->map_calls, 0u) << c.what;
  }
  km_->pool.clear();
  LogCapture log;
  EXPECT_FALSE(setup_dma_pools(km_, gpu_));
  EXPECT_TRUE(log.has("[error] Failed to get DMA pool from kernel"));
}

}  // namespace
}  // namespace zolva
