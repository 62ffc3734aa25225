#include "simhost/machine/state_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"

namespace simhost {
namespace {

using nlohmann::json;

// Two processes updating state.json at the same time lose no update of either.
TEST(StateStore, ConcurrentWritersLoseNothing) {
  TempMachine m({}, false);
  constexpr int kRounds = 80;
  auto writer = [&](const std::string& who) {
    StateStore s(m.root());
    for (int i = 0; i < kRounds; ++i) {
      s.update([&](json& st) {
        json& n = st["counts"][who];
        n = n.is_null() ? 1 : n.get<int>() + 1;
        st["log"].push_back(who);
      });
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      writer("child");
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  writer("parent");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  json st = StateStore(m.root()).read();
  EXPECT_EQ(st["counts"]["child"], kRounds);
  EXPECT_EQ(st["counts"]["parent"], kRounds);
  EXPECT_EQ(st["log"].size(), 2u * kRounds);
  EXPECT_FALSE(std::filesystem::exists(m.root() + "/state.json.tmp"));
}

TEST(StateStore, FailedChangeWritesNothing) {
  TempMachine m({}, false);
  StateStore s(m.root());
  s.update([](json& st) { st["x"] = 1; });
  EXPECT_THROW(s.update([](json& st) {
    st["x"] = 2;
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  EXPECT_EQ(s.read()["x"], 1);
}

TEST(StateStore, SnapshotFollowsReplacement) {
  TempMachine m({}, false);
  StateStore reader(m.root()), writer(m.root());
  writer.update([](json& st) { st["v"] = 1; });
  auto a = reader.snapshot();
  EXPECT_EQ((*a)["v"], 1);
  EXPECT_EQ(reader.snapshot().get(), a.get());  // unchanged file: same parse
  writer.update([](json& st) { st["v"] = 2; });
  EXPECT_EQ((*reader.snapshot())["v"], 2);
}

// Runs change in a forked child with its own store (another process's update).
void update_in_child(const std::string& root, int v) {
  ASSERT_TRUE(run_in_child([&] { StateStore(root).update([&](json& st) { st["v"] = v; }); }));
}

TEST(StateStore, SnapshotScopeSharesOneViewUntilAnUpdateHere) {
  TempMachine m({}, false);
  StateStore reader(m.root()), writer(m.root());
  writer.update([](json& st) { st["v"] = 1; });
  update_in_child(m.root(), 0);  // another process's change is seen by the next snapshot
  EXPECT_EQ((*reader.snapshot())["v"], 0);
  {
    StateStore::SnapshotScope scope;
    auto a = reader.snapshot();
    update_in_child(m.root(), 2);
    {
      StateStore::SnapshotScope inner;
      EXPECT_EQ(reader.snapshot().get(), a.get());  // one view for the whole call
    }
    EXPECT_EQ(reader.snapshot().get(), a.get());
    writer.update([](json& st) { st["v"] = 3; });  // a change by this process ends the view
    EXPECT_EQ((*reader.snapshot())["v"], 3);
  }
  update_in_child(m.root(), 4);
  EXPECT_EQ((*reader.snapshot())["v"], 4);
}

// The version count lives in state.lock: a machine made before it (an empty state.lock) gets
// it at the first use, and a reader's count-only check still sees every later update of
// another process.
TEST(StateStore, VersionCountInAnOldLockFile) {
  TempMachine m({}, false);
  std::ofstream(m.root() + "/state.lock", std::ios::trunc).close();
  StateStore reader(m.root());
  EXPECT_TRUE(reader.snapshot()->is_object());
  EXPECT_EQ(std::filesystem::file_size(m.root() + "/state.lock"), 8u);
  for (int v = 1; v <= 3; ++v) {
    update_in_child(m.root(), v);
    EXPECT_EQ((*reader.snapshot())["v"], v);
  }
}

TEST(StateStore, DamagedFileIsAClearError) {
  TempMachine m({}, false);
  std::ofstream(m.root() + "/state.json") << "{not json";
  try {
    StateStore(m.root()).read();
    FAIL();
  } catch (const MachineError& e) {
    EXPECT_NE(std::string(e.what()).find("state.json is damaged"), std::string::npos);
  }
}

}  // namespace
}  // namespace simhost
