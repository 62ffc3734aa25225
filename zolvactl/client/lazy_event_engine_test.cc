#include "zolvactl/client/lazy_event_engine.h"

#include <absl/synchronization/notification.h>
#include <dirent.h>
#include <grpc/event_engine/event_engine.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace zolvactl::client {
namespace {

using grpc_event_engine::experimental::CreateEventEngine;
using grpc_event_engine::experimental::EventEngine;

// This process's threads.
int thread_count() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// The built-in engine starts at least two pool threads and a timer thread as it is made (one
// pool thread per core); gRPC's other threads come and go by one, if at all, meanwhile.
constexpr int kEngineThreads = 3;

// The engine the factory gives out starts no thread until it is called, then hands each call to
// the built-in engine: tasks run, timed tasks run after their delay, a cancelled one does not.
TEST(LazyEventEngine, NoThreadsUntilCalledThenTheBuiltInEngineRunsTheCalls) {
  InstallLazyEventEngine();
  grpc_init();  // the built-in engine is made within a started gRPC, as the channel's calls are
  const int before = thread_count();
  ASSERT_GT(before, 0);
  std::unique_ptr<EventEngine> engine = CreateEventEngine();
  EXPECT_LT(thread_count(), before + kEngineThreads - 1);
  EXPECT_FALSE(engine->IsWorkerThread());  // and asks nothing of an engine not made

  absl::Notification ran;
  engine->Run([&] { ran.Notify(); });
  ASSERT_TRUE(ran.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_GE(thread_count(), before + kEngineThreads - 1);  // the built-in engine: the first call

  absl::Notification ran_later;
  const auto start = std::chrono::steady_clock::now();
  engine->RunAfter(std::chrono::milliseconds(20), [&] { ran_later.Notify(); });
  ASSERT_TRUE(ran_later.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  bool cancelled_ran = false;
  const EventEngine::TaskHandle handle =
      engine->RunAfter(std::chrono::hours(1), [&] { cancelled_ran = true; });
  EXPECT_TRUE(engine->Cancel(handle));
  EXPECT_FALSE(cancelled_ran);
  engine.reset();  // the built-in engine ends with it (its threads are joined)
  grpc_shutdown();
}

}  // namespace
}  // namespace zolvactl::client
