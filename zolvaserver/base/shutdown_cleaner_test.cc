/*
 * Checks the order, the single run and the failure handling of the undo list by letting each
 * action append a letter to a string. One test uses threads to show that registering does not wait
 * for a running action. Captured variables are declared before the cleaner, so they outlive the
 * actions its destructor may run.
 */
#include "zolvaserver/base/shutdown_cleaner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace zolva {
namespace {

TEST(ShutdownCleaner, RunsNewestFirstAndOnlyOnce) {
  std::string order;
  auto cleaner = std::make_unique<ShutdownCleaner>();
  cleaner->add([&] { order += "A"; });
  cleaner->add([&] { order += "B"; });
  cleaner->add([&] { order += "C"; });
  cleaner->run();
  EXPECT_EQ(order, "CBA");
  cleaner->run();   // list is empty now
  cleaner.reset();  // and deleting it calls nothing either
  EXPECT_EQ(order, "CBA");
}

TEST(ShutdownCleaner, DeletionRunsWhatIsLeft) {
  std::string order;
  {
    ShutdownCleaner cleaner;
    cleaner.add([&] { order += "A"; });
    cleaner.add([&] { order += "B"; });
  }
  EXPECT_EQ(order, "BA");
}

TEST(ShutdownCleaner, ClearThenDeleteRunsNothing) {
  std::string order;
  {
    ShutdownCleaner cleaner;
    cleaner.add([&] { order += "A"; });
    cleaner.add([&] { order += "B"; });
    cleaner.clear();
  }
  EXPECT_EQ(order, "");
}

TEST(ShutdownCleaner, ActionMayRunAnotherCleaner) {
  std::string order;
  ShutdownCleaner inner;
  inner.add([&] { order += "i1"; });
  inner.add([&] { order += "i2"; });
  ShutdownCleaner outer;
  outer.add([&] { order += "o1"; });
  // Added last, so it runs first: the inner list gives "i2i1" before "o1".
  outer.add([&] { inner.run(); });
  outer.run();
  EXPECT_EQ(order, "i2i1o1");
}

// A thread registering under a lock that a running action waits for: neither waits for the
// other (the cleaner's mutex is not held while the actions run).
TEST(ShutdownCleaner, RegisteringUnderALockARunningActionTakesDoesNotDeadlock) {
  ShutdownCleaner cleaner;
  std::mutex instance;
  std::promise<void> in_action;
  bool later_ran = false;
  cleaner.add([&] {
    in_action.set_value();
    std::lock_guard<std::mutex> lock(instance);
  });
  // Taken before the runner starts, so the action is certain to block on it.
  std::unique_lock<std::mutex> held(instance);
  std::thread runner([&] { cleaner.run(); });
  // Once the promise is set, run() is inside the action, which is the moment add() has to get
  // through.
  in_action.get_future().wait();
  auto registered = std::async(std::launch::async, [&] { cleaner.add([&] { later_ran = true; }); });
  // The time limit turns a deadlock into a failed expectation instead of a hanging test.
  const bool added = registered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(added) << "add() waits for the running action";
  // Must come before join(), since the runner cannot finish while its action waits for this lock.
  held.unlock();
  runner.join();
  registered.wait();
  // The runner picks up the new action if it was added in time; this second run covers an add()
  // that came too late.
  cleaner.run();
  EXPECT_TRUE(later_ran);
}

TEST(ShutdownCleaner, FailingActionDoesNotSkipTheOthers) {
  std::string order;
  ShutdownCleaner cleaner;
  cleaner.add([&] { order += "A"; });
  cleaner.add(ShutdownCleaner::Action{});  // an empty slot
  cleaner.add([&]() {
    order += "C";
    throw std::runtime_error("undo failed");
  });
  // Newest first, "C" throws runtime_error, then the empty slot throws bad_function_call, then "A"
  // runs. The error of "C" is the one kept.
  EXPECT_THROW(cleaner.run(), std::runtime_error);  // the first failure comes back
  EXPECT_EQ(order, "CA");
  EXPECT_NO_THROW(cleaner.run());  // emptied despite the failures
}

TEST(ShutdownCleaner, DestructorSwallowsFailures) {
  bool ran = false;
  {
    ShutdownCleaner cleaner;
    cleaner.add([&] { ran = true; });
    // The empty slot runs first and throws, yet the older action must still set the flag.
    cleaner.add(ShutdownCleaner::Action{});
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zolva
