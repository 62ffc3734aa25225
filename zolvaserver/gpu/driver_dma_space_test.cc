// The DMA space over the simulated kernel driver: everything it maps is unmapped again, on
// success and after a registration failure half-way (the driver's leak report stays empty).
#include <gtest/gtest.h>

#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "w32/files.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/driver_kernel_memory.h"
#include "zolvaserver/gpu/testing/engine_test_util.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/zolva_handle.h"

namespace zolva {
namespace {

std::shared_ptr<ZolvaHandle> open_driver() {
  w32::HANDLE h = w32::CreateFileA("\\\\.\\ZolvaCtl", w32::GENERIC_READ | w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, w32::FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_NE(h, w32::INVALID_HANDLE_VALUE);
  return std::make_shared<ZolvaWinHandle>(h);
}

// The leak lists of the driver's close lines.
std::vector<nlohmann::json> leaks() {
  std::vector<nlohmann::json> out;
  for (auto& l : simhost::Machine::current()->journal().read_all()) {
    if (l["call"] == "kdriver.close") out.push_back(l["result"]["leaked_maps"]);
  }
  return out;
}

TEST(DriverDmaSpace, MapsAndUnmapsEverythingThroughTheDriver) {
  for (std::uint64_t fail_at : {0ull, 3000ull}) {
    simhost::TempMachine machine;
    testing::EmulatedGpu g;
    {
      auto handle = open_driver();
      auto km = make_driver_kernel_memory(handle);
      auto gpu = GPUDevice::create(km, 0);
      ASSERT_TRUE(gpu);
      if (fail_at) g.emu.add_fault({"cudaHostRegister", "", fail_at, 1, 2});
      // (Succeeds once the driver keeps each page-address table inside its pool node; a
      // description that does not is refused before anything is mapped.)
      auto dma = setup_dma_pools(km, gpu);
      if (fail_at) {
        EXPECT_FALSE(dma);
      }
      if (dma) {
        EXPECT_TRUE(dma->ipc_page().mapped());
        EXPECT_TRUE(dma->dg_doorbell_page(3).mapped());
      }
      dma.reset();
      EXPECT_EQ(gpu->mapped_count(), 0u);
      EXPECT_EQ(g.emu.registration_count(), 0u);
    }
    const auto l = leaks();
    ASSERT_FALSE(l.empty()) << fail_at;
    EXPECT_TRUE(l.back().empty()) << l.back().dump();
  }
}

}  // namespace
}  // namespace zolva
