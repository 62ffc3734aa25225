/*
 * Checks the error lookups against fixed strings, including their differing answers for unlisted
 * numbers, and then which GPU runtime the process-wide accessor returns. The second test moves
 * from the machine's emulator to a local override and back, so its steps depend on their order.
 */
#include "zolvaserver/gpu/runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/gpu_queue_module.h"
#include "simhost/gpu/machine_gpu.h"

namespace zolva::gpu {
namespace {

TEST(RuntimeErrors, TextsAsTheVendorLibrariesGiveThem) {
  EXPECT_STREQ(cuda_error_name(700), "cudaErrorIllegalAddress");
  EXPECT_STREQ(cuda_error_string(700), "an illegal memory access was encountered");
  EXPECT_STREQ(cuda_error_string(35),
               "CUDA driver version is insufficient for CUDA runtime version");
  EXPECT_STREQ(cuda_error_string(0), "no error");
  EXPECT_STREQ(cuda_error_name(12345), "unrecognized error code");
  EXPECT_STREQ(cu_error_name(CUDA_ERROR_NOT_SUPPORTED), "CUDA_ERROR_NOT_SUPPORTED");
  // The driver lookup signals an unlisted number with null, where the runtime lookup above returns
  // a text.
  EXPECT_EQ(cu_error_name(12345), nullptr);
  EXPECT_STREQ(nvml_error_string(NVML_ERROR_NOT_FOUND), "Not Found");
  EXPECT_STREQ(nvml_error_string(12345), "Unknown Error");
  EXPECT_TRUE(cuda_error_is_sticky(cudaErrorIllegalAddress));
  EXPECT_TRUE(cuda_error_is_sticky(cudaErrorLaunchFailure));
  EXPECT_FALSE(cuda_error_is_sticky(cudaErrorInvalidValue));
  EXPECT_FALSE(cuda_error_is_sticky(cudaErrorNotReady));
}

TEST(Runtime, LinuxBuildAnswersWithTheMachinesEmulatedGpu) {
  // No simulated machine here: the runtime exists but has no driver, like such a machine.
  ::setenv("ZOLVA_SIMHOST", "/nonexistent/simhost", 1);
  Runtime& r = runtime();
  EXPECT_EQ(&r, static_cast<Runtime*>(&simhost::gpu::machine_emulator()));
  // Starts at a value other than the expected 1, so the later check shows the successful call
  // wrote it.
  int n = 7;
  EXPECT_EQ(r.cudaGetDeviceCount(&n), cudaErrorInsufficientDriver);
  EXPECT_EQ(r.nvmlInit_v2(), NVML_ERROR_DRIVER_NOT_LOADED);

  simhost::gpu::GpuConfig config;
  config.devices[0].memory_bytes = 256ull << 20;
  simhost::gpu::Emulator mine(config, simhost::gpu::make_gpu_queue_module());
  set_runtime_override(&mine);
  EXPECT_EQ(&runtime(), static_cast<Runtime*>(&mine));
  EXPECT_EQ(runtime().cudaGetDeviceCount(&n), cudaSuccess);
  EXPECT_EQ(n, 1);
  // The override is a raw pointer to a local object, so it is cleared before `mine` is destroyed.
  set_runtime_override(nullptr);
  EXPECT_EQ(&runtime(), &r);
}

}  // namespace
}  // namespace zolva::gpu
