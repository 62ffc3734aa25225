// The runtime over the CUDA toolkit's library, on this machine: the error texts of runtime.h
// against the library's own, and what every call answers without a GPU driver.
#include "zolvaserver/gpu/cuda/cuda_runtime.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/gpu_queue_module.h"
#include "zolvaserver/gpu/runtime_errors.h"

// The toolkit's declarations of the two text calls (its headers' macros would rename the
// interface's own calls in this file).
#include <cuda_runtime_api.h>

namespace zolva::gpu {
namespace {

// Every error that runtime.h names: the driver-less answers and the log lines of the emulated
// GPU must read as the library's.
TEST(CudaRuntimeLibrary, ErrorNamesAndTextsAreTheLibrarys) {
  for (const auto& e : detail::kCudaErrors) {
    const auto code = static_cast<::cudaError_t>(e.code);
    EXPECT_STREQ(e.name, ::cudaGetErrorName(code)) << e.code;
    EXPECT_STREQ(e.text, ::cudaGetErrorString(code)) << e.code;
  }
}

class NoDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    int count = 0;
    if (::cudaGetDeviceCount(&count) != ::cudaErrorInsufficientDriver)
      GTEST_SKIP() << "this machine has a GPU driver: these cases are for a machine without one";
    logger_ = std::make_shared<spdlog::logger>(
        "cuda_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger_);
  }
  void TearDown() override {
    if (previous_) spdlog::set_default_logger(previous_);
  }
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> logger_, previous_;
};

TEST_F(NoDriver, EveryCallAnswersTheLibrarysErrorAndTheLogNamesIt) {
  simhost::gpu::Emulator nvml(simhost::gpu::GpuConfig{}, simhost::gpu::make_gpu_queue_module());
  auto rt = make_cuda_runtime(nvml);
  int count = -1;
  EXPECT_EQ(rt->cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
  EXPECT_EQ(rt->cudaSetDevice(0), cudaErrorInsufficientDriver);
  EXPECT_EQ(rt->cudaSetDevice(0), cudaErrorInsufficientDriver);  // logged once
  cudaDeviceProp prop{};
  EXPECT_EQ(rt->cudaGetDeviceProperties(&prop, 0), cudaErrorInsufficientDriver);
  void* p = nullptr;
  EXPECT_EQ(rt->cudaMalloc(&p, 4096), cudaErrorInsufficientDriver);
  int version = -1;
  EXPECT_EQ(rt->cudaDriverGetVersion(&version), cudaSuccess);
  EXPECT_EQ(version, 0);  // no driver: version 0, and no error
  // The driver API is reached through the runtime, which finds no driver.
  EXPECT_EQ(rt->cuInit(0), CUDA_ERROR_NOT_INITIALIZED);
  CUdevice dev = -1;
  EXPECT_EQ(rt->cuDeviceGet(&dev, 0), CUDA_ERROR_NOT_INITIALIZED);
  // Kernels and symbols belong to a module this backend does not load.
  EXPECT_EQ(rt->cudaLaunchKernel("k", dim3(), dim3(), nullptr, 0, nullptr),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(rt->cudaGetSymbolSize(nullptr, "s"), cudaErrorInvalidSymbol);
  // NVML is the emulated side's.
  EXPECT_EQ(rt->nvmlInit_v2(), NVML_SUCCESS);
  unsigned n = 0;
  EXPECT_EQ(rt->nvmlDeviceGetCount_v2(&n), NVML_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(rt->nvmlShutdown(), NVML_SUCCESS);

  const std::string text = log_.str();
  const std::string set_device =
      "CUDA runtime: cudaSetDevice failed: 35 (cudaErrorInsufficientDriver: CUDA driver version "
      "is insufficient for CUDA runtime version)";
  const size_t at = text.find(set_device);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(set_device, at + 1), std::string::npos) << text;
  EXPECT_NE(text.find("CUDA driver: cuInit has no entry point: 35"), std::string::npos) << text;
}

}  // namespace
}  // namespace zolva::gpu
