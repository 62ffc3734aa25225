#include "zolvaserver/base/task_group.h"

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

// Each case runs with the jobs finishing in the order added and in the reverse order, each
// job waiting for its turn, so neither the completion order nor an early return of wait()
// can give the expected result by chance.
TEST_P(TaskGroupWait, ReturnsLastNonZeroInOrderAdded) {
  const std::vector<int>& results = GetParam().results;
  const size_t n = results.size();
  for (const bool reverse : {false, true}) {
    TaskGroup group;
    std::atomic<size_t> turn{0};  // how many jobs have finished
    std::atomic<bool> timed_out{false};
    for (size_t i = 0; i < n; ++i) {
      const size_t slot = reverse ? n - 1 - i : i;  // this job finishes as number `slot`
      group.add([&turn, &timed_out, slot, result = results[i]] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (turn.load() != slot) {
          if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            break;
          }
          std::this_thread::yield();
        }
        turn.fetch_add(1);
        return result;
      });
    }
    EXPECT_EQ(group.wait(), GetParam().expected) << (reverse ? "reverse" : "in order");
    EXPECT_EQ(turn.load(), n);  // every job was over when wait() returned
    EXPECT_FALSE(timed_out.load());
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, TaskGroupWait,
                         ::testing::Values(WaitCase{{0, -5, -22}, -22}, WaitCase{{-22, -5, 0}, -5},
                                           WaitCase{{-5, 0, -22, 0}, -22}, WaitCase{{0, 0, 0}, 0},
                                           WaitCase{{}, 0}, WaitCase{{-16}, -16}));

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
