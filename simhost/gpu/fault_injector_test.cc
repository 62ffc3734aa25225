/*
 * Checks the injector alone, without an emulator: first the window of failing calls a rule
 * describes, then the separate counters for rules and functions.
 */
#include "simhost/gpu/fault_injector.h"

#include <gtest/gtest.h>

namespace simhost::gpu {
namespace {

// Which of calls 1..6 fail under one rule.
std::string pattern(FaultRule rule, const char* subject = "") {
  // A fresh injector per pattern starts the rule's counter at zero.
  FaultInjector f({rule});
  std::string out;
  for (int i = 0; i < 6; ++i) out += f.on_call(rule.call, subject) ? 'x' : '.';
  return out;
}

TEST(FaultInjector, NthCallCountAndMatch) {
  EXPECT_EQ(pattern({"cudaMalloc", "", 1, 1, 2}), "x.....");
  EXPECT_EQ(pattern({"cudaMalloc", "", 3, 1, 2}), "..x...");
  // The numbers are nth, count and error: from the second call, three fail.
  EXPECT_EQ(pattern({"cudaMalloc", "", 2, 3, 2}), ".xxx..");
  EXPECT_EQ(pattern({"cudaMalloc", "", 4, 0, 2}), "...xxx");
  EXPECT_EQ(pattern({"cudaLaunchKernel", "gpu_k2", 1, 1, 9}, "gpu_k2"), "x.....");
  EXPECT_EQ(pattern({"cudaLaunchKernel", "gpu_k2", 1, 1, 9}, "f78"), "......");
}

TEST(FaultInjector, CountsOnlyMatchingCallsAndReportsTheError) {
  FaultInjector f;
  f.add({"cudaLaunchKernel", "gpu_k2", 2, 1, 98});
  EXPECT_FALSE(f.on_call("cudaLaunchKernel", "f78"));
  EXPECT_FALSE(f.on_call("cudaLaunchKernel", "gpu_k2"));
  EXPECT_FALSE(f.on_call("cudaLaunchKernel", "f80"));
  // This is the fourth launch but the second one naming gpu_k2; the other subjects did not advance
  // the rule's counter, though calls() below includes them.
  EXPECT_EQ(f.on_call("cudaLaunchKernel", "gpu_k2"), 98);
  EXPECT_FALSE(f.on_call("cudaMalloc", ""));
  EXPECT_EQ(f.calls("cudaLaunchKernel"), 4u);
  EXPECT_EQ(f.calls("cudaMalloc"), 1u);
  EXPECT_EQ(f.calls("cudaFree"), 0u);
  f.clear();
  EXPECT_FALSE(f.on_call("cudaLaunchKernel", "gpu_k2"));
}

}  // namespace
}  // namespace simhost::gpu
