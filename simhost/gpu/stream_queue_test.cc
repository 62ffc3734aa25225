/*
 * Checks where operations run, by thread id, their order behind a blocked background operation,
 * and that destruction drains the queue.
 */
#include "simhost/gpu/stream_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace simhost::gpu {
namespace {

TEST(StreamQueue, IdleStreamRunsAtOnceOnTheCaller) {
  StreamQueue q;
  std::thread::id ran;
  q.submit([&] { ran = std::this_thread::get_id(); }, false);
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_TRUE(q.idle());
}

TEST(StreamQueue, WorkBehindBackgroundWorkWaitsItsTurn) {
  StreamQueue q;
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<int> order;
  std::thread::id bg;
  q.submit(
      [&] {
        bg = std::this_thread::get_id();
        while (!release.load()) std::this_thread::yield();
        std::lock_guard l(mu);
        order.push_back(1);
      },
      true);
  // The first operation spins until release is set, so it is still queued or running here; either
  // state closes the inline path.
  q.submit(
      [&] {
        std::lock_guard l(mu);
        order.push_back(2);
      },
      false);  // must queue
  EXPECT_FALSE(q.idle());
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(order.empty());
  }
  release = true;
  q.synchronize();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Reading bg without mu is sound: synchronize returned after the worker had finished the
  // operation that wrote it.
  EXPECT_NE(bg, std::this_thread::get_id());
  EXPECT_TRUE(q.idle());
}

TEST(StreamQueue, DestructorFinishesQueuedWork) {
  std::atomic<int> done{0};
  {
    StreamQueue q;
    for (int i = 0; i < 3; ++i) q.submit([&] { ++done; }, true);
  }
  // The inner scope has already destroyed q.
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace simhost::gpu
