#include "zolvaserver/service/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zolva {
namespace {

struct WaitCase {
  std::vector<int> results;  // in the order added
  int expected;
};

class TaskGroupWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(TaskGroupWait, ReturnsLastNonZeroInOrderAdded) {
  TaskGroup group;
  const std::vector<int>& results = GetParam().results;
  for (size_t i = 0; i < results.size(); ++i) {
    const int result = results[i];
    // The first jobs finish last, so completion order differs from the order added.
    const auto delay = std::chrono::milliseconds(5 * (results.size() - i));
    group.add([result, delay] {
      std::this_thread::sleep_for(delay);
      return result;
    });
  }
  EXPECT_EQ(group.wait(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Orders, TaskGroupWait,
                         ::testing::Values(WaitCase{{0, -5, -22}, -22}, WaitCase{{-22, -5, 0}, -5},
                                           WaitCase{{0, 0, 0}, 0}, WaitCase{{}, 0},
                                           WaitCase{{-16}, -16}));

TEST(TaskGroup, JobsRunInParallelAndGroupIsReusable) {
  TaskGroup group;
  std::atomic<int> arrived{0};
  // Each job waits until all three have started: this only finishes if they run at once.
  for (int i = 0; i < 3; ++i) {
    group.add([&arrived] {
      arrived.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < 3) {
        if (std::chrono::steady_clock::now() > deadline) return -110;
        std::this_thread::yield();
      }
      return 0;
    });
  }
  EXPECT_EQ(group.wait(), 0);
  EXPECT_EQ(group.wait(), 0);  // empty now

  group.add([] { return -5; });
  EXPECT_EQ(group.wait(), -5);
  group.add([] { return 0; });
  EXPECT_EQ(group.wait(), 0);  // an earlier wait's failure is not kept
}

TEST(TaskGroup, ThrowingBodyCountsAsGenericFailure) {
  TaskGroup group;
  group.add([]() -> int { throw std::runtime_error("boom"); });
  group.add([] { return 0; });
  EXPECT_EQ(group.wait(), -1);
}

TEST(AsyncTask, DeliversResultOnce) {
  AsyncTask task([] { return 7; });
  EXPECT_EQ(task.get(), 7);
  task.join();
  task.join();  // second join is harmless
}

}  // namespace
}  // namespace zolva
