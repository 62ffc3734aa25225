#include "zolvaserver/base/shutdown_cleaner.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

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
  outer.add([&] { inner.run(); });
  outer.run();
  EXPECT_EQ(order, "i2i1o1");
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
  EXPECT_THROW(cleaner.run(), std::runtime_error);  // the first failure comes back
  EXPECT_EQ(order, "CA");
  EXPECT_NO_THROW(cleaner.run());  // emptied despite the failures
}

TEST(ShutdownCleaner, DestructorSwallowsFailures) {
  bool ran = false;
  {
    ShutdownCleaner cleaner;
    cleaner.add([&] { ran = true; });
    cleaner.add(ShutdownCleaner::Action{});
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zolva
