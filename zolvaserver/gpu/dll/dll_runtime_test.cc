// The Windows GPU runtime on a machine without the vendor's libraries: every call answers what
// the Parts expect of a machine without the GPU driver, and the missing library is logged once.
#include "zolvaserver/gpu/dll/dll_runtime.h"

#include <gtest/gtest.h>

#include <string>

#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva::gpu {
namespace {

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Without the libraries, and with a library that is there but has none of the entries (the
// system's newdev.dll): the answers are the same, since each entry is looked up by name.
class DllRuntimeAbsentTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DllRuntimeAbsentTest, EveryCallAnswersTheMissingLibrary) {
  zolva::testing::LogCapture log;
  auto r = make_dll_runtime(GetParam(), GetParam());
  int count_value = 7;
  EXPECT_EQ(r->cudaGetDeviceCount(&count_value), cudaErrorInsufficientDriver);
  EXPECT_EQ(count_value, 7);  // untouched
  EXPECT_EQ(r->cudaSetDevice(0), cudaErrorInsufficientDriver);
  EXPECT_EQ(r->cudaGetLastError(), cudaErrorInsufficientDriver);
  void* p = nullptr;
  EXPECT_EQ(r->cudaMalloc(&p, 4096), cudaErrorInsufficientDriver);
  EXPECT_EQ(p, nullptr);
  cudaStream_t stream = nullptr;
  EXPECT_EQ(r->cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking),
            cudaErrorInsufficientDriver);
  EXPECT_EQ(r->cudaStreamQuery(nullptr), cudaErrorInsufficientDriver);
  cudaDeviceProp prop{};
  EXPECT_EQ(r->cudaGetDeviceProperties(&prop, 0), cudaErrorInsufficientDriver);
  EXPECT_EQ(r->cuInit(0), CUDA_ERROR_NOT_INITIALIZED);
  CUcontext ctx = nullptr;
  EXPECT_EQ(r->cuDevicePrimaryCtxRetain(&ctx, 0), CUDA_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(r->nvmlInit_v2(), NVML_ERROR_LIBRARY_NOT_FOUND);
  nvmlDevice_t device = nullptr;
  EXPECT_EQ(r->nvmlDeviceGetHandleByUUID("GPU-00000000-0000-0000-0000-000000000000", &device),
            NVML_ERROR_LIBRARY_NOT_FOUND);
  EXPECT_EQ(device, nullptr);
  EXPECT_STREQ(r->nvmlErrorString(NVML_ERROR_LIBRARY_NOT_FOUND), "NVML Shared Library Not Found");
  // No module is loaded: the kernels and symbols are not there, whatever the libraries.
  EXPECT_EQ(r->cudaLaunchKernel("raid_kernel", dim3(1), dim3(1), nullptr, 0, nullptr),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(r->cudaGetSymbolAddress(&p, "layout"), cudaErrorInvalidSymbol);

  // Each failing call is logged once however often it fails.
  EXPECT_EQ(r->cudaSetDevice(0), cudaErrorInsufficientDriver);
  const std::string text = log.text();
  EXPECT_EQ(count(text, "CUDA runtime: cudaSetDevice failed: 35 (cudaErrorInsufficientDriver"), 1u)
      << text;
  EXPECT_EQ(count(text, "NVML: nvmlInit_v2 failed: 12 (NVML Shared Library Not Found)"), 1u)
      << text;
}

INSTANTIATE_TEST_SUITE_P(Libraries, DllRuntimeAbsentTest,
                         ::testing::Values("zolva-absent.dll", "newdev.dll"));

TEST(DllRuntimeTest, AMissingLibraryIsLoggedWithItsWindowsError) {
  zolva::testing::LogCapture log;
  auto r = make_dll_runtime();
  const std::string text = log.text();
  EXPECT_NE(text.find("CUDA runtime: cudart64_13.dll could not be loaded: Windows error 126"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("NVML: nvml.dll could not be loaded: Windows error 126"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace zolva::gpu
