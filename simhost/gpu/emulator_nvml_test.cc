// NVML of the emulator: lookup, identity, compute mode, driver model, clocks.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/gpu_queue_module.h"
#include "simhost/gpu/testing/test_support.h"

namespace simhost::gpu {
namespace {

using namespace zolva::gpu;

// Device 0 keeps the settings of small_config; device 1 is a copy turned into a display-model
// device of compute capability 6. It needs a UUID of its own, because the lookup returns the first
// match and would otherwise find device 0 twice.
GpuConfig two_devices() {
  GpuConfig c = testing::small_config();
  // Appending an element of the same vector is well defined: push_back has to work even when it
  // reallocates.
  c.devices.push_back(c.devices[0]);
  c.devices[1].uuid = default_uuid(1);
  c.devices[1].pci_bus = 0x5e;
  c.devices[1].tcc = c.devices[1].pending_tcc = false;
  c.devices[1].compute_mode = 0;
  c.devices[1].cc_major = 6;
  c.devices[1].sm_clock_mhz = 1500;
  return c;
}

// Each test gets a fresh, once-initialised emulator, so changed modes, locks and faults do not
// carry over to the next test. Handles come from the UUID lookup, which makes that lookup a
// precondition of all tests built on this fixture.
class NvmlTest : public ::testing::Test {
 protected:
  NvmlTest() : emu_(two_devices(), Module()) {
    // EXPECT and not ASSERT: the fatal form returns from the function, which a constructor does
    // not allow.
    EXPECT_EQ(emu_.nvmlInit_v2(), NVML_SUCCESS);
    EXPECT_EQ(emu_.nvmlDeviceGetHandleByUUID(default_uuid(0).c_str(), &tcc_), NVML_SUCCESS);
    EXPECT_EQ(emu_.nvmlDeviceGetHandleByUUID(default_uuid(1).c_str(), &wddm_), NVML_SUCCESS);
  }
  Emulator emu_;
  // Null until the lookup fills them, so a failed lookup leaves a handle the emulator refuses, not
  // a random pointer.
  nvmlDevice_t tcc_ = nullptr, wddm_ = nullptr;
};

// Follows the count from 0 to 1 and back to 0. It builds its own emulator because the fixture
// would already have initialised NVML.
TEST(Nvml, NeedsInitialisation) {
  Emulator emu(testing::small_config(), Module());
  nvmlDevice_t d;
  EXPECT_EQ(emu.nvmlDeviceGetHandleByUUID(default_uuid(0).c_str(), &d), NVML_ERROR_UNINITIALIZED);
  // A shutdown without an initialisation is refused and must not disturb the count, so the
  // nvmlInit_v2 that follows starts from 0.
  EXPECT_EQ(emu.nvmlShutdown(), NVML_ERROR_UNINITIALIZED);
  ASSERT_EQ(emu.nvmlInit_v2(), NVML_SUCCESS);
  EXPECT_EQ(emu.nvmlDeviceGetHandleByUUID(default_uuid(0).c_str(), &d), NVML_SUCCESS);
  ASSERT_EQ(emu.nvmlShutdown(), NVML_SUCCESS);
  EXPECT_EQ(emu.nvmlDeviceGetHandleByUUID(default_uuid(0).c_str(), &d), NVML_ERROR_UNINITIALIZED);
  EXPECT_STREQ(emu.nvmlErrorString(NVML_ERROR_UNINITIALIZED), "Uninitialized");
}

TEST_F(NvmlTest, LookupAndIdentity) {
  EXPECT_NE(tcc_, wddm_);
  nvmlDevice_t d;
  // The lookup takes the exact NVML form.
  std::string upper = default_uuid(0);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(emu_.nvmlDeviceGetHandleByUUID(upper.c_str(), &d), NVML_ERROR_NOT_FOUND);
  EXPECT_EQ(emu_.nvmlDeviceGetHandleByUUID("GPU-nothing", &d), NVML_ERROR_NOT_FOUND);
  ASSERT_EQ(emu_.nvmlDeviceGetHandleByIndex_v2(1, &d), NVML_SUCCESS);
  EXPECT_EQ(d, wddm_);
  // Two devices make 2 the first index past the end.
  EXPECT_EQ(emu_.nvmlDeviceGetHandleByIndex_v2(2, &d), NVML_ERROR_INVALID_ARGUMENT);
  char uuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE];
  ASSERT_EQ(emu_.nvmlDeviceGetUUID(wddm_, uuid, sizeof uuid), NVML_SUCCESS);
  // Compares contents, not pointers, because the right-hand side is a std::string. This also
  // proves that the terminating NUL was written.
  EXPECT_EQ(uuid, default_uuid(1));
  EXPECT_EQ(emu_.nvmlDeviceGetUUID(wddm_, uuid, 10), NVML_ERROR_INSUFFICIENT_SIZE);
  // The address of the local buffer serves as a handle that matches no device. That works because
  // the emulator compares handles without reading through them.
  EXPECT_EQ(emu_.nvmlDeviceGetUUID(reinterpret_cast<nvmlDevice_t>(uuid), uuid, sizeof uuid),
            NVML_ERROR_INVALID_ARGUMENT);
  unsigned count = 0;
  ASSERT_EQ(emu_.nvmlDeviceGetCount_v2(&count), NVML_SUCCESS);
  EXPECT_EQ(count, 2u);
}

TEST_F(NvmlTest, ComputeModeChangesOnlyUnderTcc) {
  nvmlComputeMode_t mode;
  ASSERT_EQ(emu_.nvmlDeviceGetComputeMode(tcc_, &mode), NVML_SUCCESS);
  EXPECT_EQ(mode, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS);
  ASSERT_EQ(emu_.nvmlDeviceSetComputeMode(tcc_, NVML_COMPUTEMODE_DEFAULT), NVML_SUCCESS);
  ASSERT_EQ(emu_.nvmlDeviceGetComputeMode(tcc_, &mode), NVML_SUCCESS);
  EXPECT_EQ(mode, NVML_COMPUTEMODE_DEFAULT);
  cudaDeviceProp p;
  // The CUDA side must report the mode set through NVML, so both interfaces have to read the same
  // device state.
  ASSERT_EQ(emu_.cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.computeMode, cudaComputeModeDefault);
  EXPECT_EQ(emu_.nvmlDeviceSetComputeMode(wddm_, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS),
            NVML_ERROR_NOT_SUPPORTED);
  // Uses the TCC device, so the refusal comes from the mode itself and not from the driver model.
  EXPECT_EQ(emu_.nvmlDeviceSetComputeMode(tcc_, NVML_COMPUTEMODE_EXCLUSIVE_THREAD),
            NVML_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(emu_.nvmlDeviceSetComputeMode(tcc_, static_cast<nvmlComputeMode_t>(9)),
            NVML_ERROR_INVALID_ARGUMENT);
}

TEST_F(NvmlTest, DriverModelSwitchWaitsForAReboot) {
  std::vector<std::pair<int, DevicePersistentState>> seen;
  // The state is stored by value, so the test can look at it after the call that caused the
  // notification.
  emu_.set_state_listener([&](int dev, const DevicePersistentState& s) {
    seen.push_back({dev, s});
  });
  nvmlDriverModel_t cur, pend;
  ASSERT_EQ(emu_.nvmlDeviceGetDriverModel(wddm_, &cur, &pend), NVML_SUCCESS);
  EXPECT_EQ(cur, NVML_DRIVER_WDDM);
  EXPECT_EQ(pend, NVML_DRIVER_WDDM);
  ASSERT_EQ(emu_.nvmlDeviceSetDriverModel(wddm_, NVML_DRIVER_WDM, nvmlFlagForce), NVML_SUCCESS);
  ASSERT_EQ(emu_.nvmlDeviceGetDriverModel(wddm_, &cur, &pend), NVML_SUCCESS);
  EXPECT_EQ(cur, NVML_DRIVER_WDDM);  // still running the display driver model
  EXPECT_EQ(pend, NVML_DRIVER_WDM);
  cudaDeviceProp p;
  // The CUDA property follows the current model, not the pending one, so it still reads 0 after
  // the switch was accepted.
  ASSERT_EQ(emu_.cudaGetDeviceProperties(&p, 1), cudaSuccess);
  EXPECT_EQ(p.tccDriver, 0);
  // One accepted change gives one notification; the two reads before and after it add none.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 1);
  EXPECT_FALSE(seen[0].second.tcc);
  EXPECT_TRUE(seen[0].second.pending_tcc);
  EXPECT_EQ(emu_.nvmlDeviceSetDriverModel(wddm_, static_cast<nvmlDriverModel_t>(5), 0),
            NVML_ERROR_INVALID_ARGUMENT);
  // The model is valid here, so the refusal is due to the flag bit outside nvmlFlagForce.
  EXPECT_EQ(emu_.nvmlDeviceSetDriverModel(wddm_, NVML_DRIVER_WDM, 2), NVML_ERROR_INVALID_ARGUMENT);
}

// Walks one device through the cases of the cap: 1800 unlocked, 1500 after the clock drops, 1485
// under a lock below that, and 1400 once the clock falls below the lock.
TEST_F(NvmlTest, ClocksAndLockedClocks) {
  unsigned mhz = 0;
  ASSERT_EQ(emu_.nvmlDeviceGetClockInfo(tcc_, NVML_CLOCK_SM, &mhz), NVML_SUCCESS);
  EXPECT_EQ(mhz, 1800u);
  emu_.set_sm_clock(0, 1500);  // the device runs hot
  ASSERT_EQ(emu_.nvmlDeviceGetClockInfo(tcc_, NVML_CLOCK_SM, &mhz), NVML_SUCCESS);
  EXPECT_EQ(mhz, 1500u);
  ASSERT_EQ(emu_.nvmlDeviceSetGpuLockedClocks(tcc_, 1485, 1485), NVML_SUCCESS);
  EXPECT_TRUE(emu_.locked_clocks(0).locked);
  EXPECT_EQ(emu_.locked_clocks(0).max_mhz, 1485u);
  ASSERT_EQ(emu_.nvmlDeviceGetClockInfo(tcc_, NVML_CLOCK_SM, &mhz), NVML_SUCCESS);
  EXPECT_EQ(mhz, 1485u);  // capped by the lock
  emu_.set_sm_clock(0, 1400);
  ASSERT_EQ(emu_.nvmlDeviceGetClockInfo(tcc_, NVML_CLOCK_SM, &mhz), NVML_SUCCESS);
  EXPECT_EQ(mhz, 1400u);  // throttled below the lock
  ASSERT_EQ(emu_.nvmlDeviceResetGpuLockedClocks(tcc_), NVML_SUCCESS);
  EXPECT_FALSE(emu_.locked_clocks(0).locked);
  // The minimum lies above the maximum. Device 0 supports locked clocks, so the range is what gets
  // refused.
  EXPECT_EQ(emu_.nvmlDeviceSetGpuLockedClocks(tcc_, 1500, 1400), NVML_ERROR_INVALID_ARGUMENT);
  // Compute capability 6 has no locked clocks.
  EXPECT_EQ(emu_.nvmlDeviceSetGpuLockedClocks(wddm_, 1000, 1000), NVML_ERROR_NOT_SUPPORTED);
}

TEST_F(NvmlTest, FaultsByUuid) {
  // The fault names the function and the UUID of device 1 as its subject. Looking up device 0 is
  // unaffected, the first lookup of device 1 gets the injected code, and the second succeeds
  // because the fault is used up.
  emu_.add_fault({"nvmlDeviceGetHandleByUUID", default_uuid(1), 1, 1, NVML_ERROR_GPU_IS_LOST});
  nvmlDevice_t d;
  EXPECT_EQ(emu_.nvmlDeviceGetHandleByUUID(default_uuid(0).c_str(), &d), NVML_SUCCESS);
  EXPECT_EQ(emu_.nvmlDeviceGetHandleByUUID(default_uuid(1).c_str(), &d), NVML_ERROR_GPU_IS_LOST);
  EXPECT_EQ(emu_.nvmlDeviceGetHandleByUUID(default_uuid(1).c_str(), &d), NVML_SUCCESS);
}

}  // namespace
}  // namespace simhost::gpu
