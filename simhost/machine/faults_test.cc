/*
 * Runs the fault registry against temporary machines: glob matching alone, then how skip and count
 * use up a fault, how point and match select a call, how faults from the host document arrive, and
 * which forms are refused. One test changes the state from a child process to show that this
 * process sees the change at its next call. The tests look at the answers of hit_fault and at what
 * list_faults still holds afterwards.
 */
#include "simhost/machine/faults.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "simhost/machine/host_config.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"

namespace simhost {
namespace {

using nlohmann::json;

TEST(Faults, GlobMatch) {
  // The pattern must cover the whole text, so dmsetup * fails on xdmsetup info. In a*b*c the last
  // * has to run over a second b before it finds c.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"*", "", true},
      {"*", "anything", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*zolva.conf", "C:\\x\\zolva.conf", true},
      {"dmsetup *", "dmsetup info -c", true},
      {"dmsetup *", "xdmsetup info", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"C:\\*", "C:\\A", true},
  };
  for (const auto& [p, t, want] : cases) EXPECT_EQ(glob_match(p, t), want) << p << " ~ " << t;
}

// skip lets calls through first, count failures follow, then the fault is gone.
TEST(Faults, SkipThenCountThenGone) {
  TempMachine tm;
  auto m = Machine::open(tm.root());
  Fault f;
  f.point = "WriteFile";
  f.error = 112;
  f.skip = 2;
  f.count = 2;
  add_fault(m->state(), f);
  std::vector<bool> failed;
  // Six calls are two more than skip and count use up together, so the last two show that the
  // fault has gone.
  for (int i = 0; i < 6; ++i) {
    auto hit = hit_fault(*m, "WriteFile", "C:\\f");
    failed.push_back(hit.has_value());
    if (hit) {
      EXPECT_EQ(hit->error, 112u);
      EXPECT_EQ(static_cast<uint32_t>(hit->hresult), 0x80070070u);
    }
  }
  EXPECT_EQ(failed, (std::vector<bool>{false, false, true, true, false, false}));
  EXPECT_TRUE(list_faults(m->state()).empty());
  // Each failure is journalled.
  int lines = 0;
  // The comparison adds 1 for a fault line and 0 for another; the two skipped calls must leave no
  // line.
  for (const auto& l : m->journal().read_all()) lines += l["call"] == "fault";
  EXPECT_EQ(lines, 2);
}

TEST(Faults, MatchPointAndForever) {
  TempMachine tm;
  auto m = Machine::open(tm.root());
  add_fault(m->state(), Fault::from_json({{"point", "wmi.ExecQuery"},
                                          {"match", "*Win32_BIOS"},
                                          {"hresult", "0x80041010"},
                                          {"count", -1}},
                                         "f"));
  // The first call has the right point and another class, the second the right subject at another
  // point: both conditions must hold.
  EXPECT_FALSE(hit_fault(*m, "wmi.ExecQuery", "SELECT * FROM Win32_ComputerSystem"));
  EXPECT_FALSE(hit_fault(*m, "ReadFile", "SELECT * FROM Win32_BIOS"));
  for (int i = 0; i < 3; ++i) {
    auto hit = hit_fault(*m, "wmi.ExecQuery", "SELECT * FROM Win32_BIOS");
    ASSERT_TRUE(hit);
    EXPECT_EQ(static_cast<uint32_t>(hit->hresult), 0x80041010u);
  }
  // Three hits have not used up a count of -1. Clearing another point removes nothing; the empty
  // point removes all.
  EXPECT_EQ(list_faults(m->state()).size(), 1u);
  EXPECT_EQ(clear_faults(m->state(), "ReadFile"), 0u);
  EXPECT_EQ(clear_faults(m->state(), ""), 1u);
  EXPECT_FALSE(hit_fault(*m, "wmi.ExecQuery", "SELECT * FROM Win32_BIOS"));
}

TEST(Faults, HostJsonFaultsSeedTheMachine) {
  InitOptions o;
  // count is not given and so is 1, which is why the second call below passes.
  o.from = json{{"faults", json::array({{{"point", "CreateFileA"}, {"error", 5}}})}};
  TempMachine tm(o);
  auto m = Machine::open(tm.root());
  auto hit = hit_fault(*m, "CreateFileA", "x");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->error, 5u);
  EXPECT_FALSE(hit_fault(*m, "CreateFileA", "x"));
}

struct timespec mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// In another process (as `zolva-simhost fault add` is): every fault replaced by one at
// `point` answering 1117 at every call (none when point is empty), with state.json's
// modification time set back to what it was before when `same_mtime`.
void set_fault_elsewhere(const std::string& root, const std::string& point, bool same_mtime) {
  ASSERT_TRUE(run_in_child([&] {
    StateStore other(root);
    // Taken before the first change, since the calls below may move the file's time.
    const struct timespec before = mtime_of(other.path());
    clear_faults(other, "");
    if (!point.empty())
      add_fault(other, Fault::from_json({{"point", point}, {"error", 1117}, {"count", -1}}, "f"));
    const struct timespec times[2] = {before, before};
    if (same_mtime && ::utimensat(AT_FDCWD, other.path().c_str(), times, 0) != 0)
      throw std::runtime_error("utimensat");
  }));
}

// A fault that another process adds, moves or clears is seen by this one's very next call,
// also when state.json keeps its size and modification time (the two points are as long).
TEST(Faults, AnotherProcessesChangeIsSeenAtTheNextCall) {
  TempMachine tm;
  auto m = Machine::open(tm.root());
  const std::string mine = "ioctl.0x42404", other = "ioctl.0x42408";
  // The time is held only where one fault replaces another of the same length, so neither size nor
  // time gives a hint. Rounds that add a fault to an empty list or remove the last one change the
  // size and leave the time alone.
  struct Round {
    std::string point;  // where the fault is; empty: none
    bool same_mtime;
  } rounds[] = {{other, false}, {mine, true}, {other, true},
                {mine, true},   {"", false},  {mine, false}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.point);
    const auto size = std::filesystem::file_size(m->state().path());
    set_fault_elsewhere(tm.root(), r.point, r.same_mtime);
    if (r.same_mtime) {
      ASSERT_EQ(std::filesystem::file_size(m->state().path()), size);
    }
    // A second call shows that the answer holds while nothing changes; count -1 keeps the fault.
    for (int call = 0; call < 2; ++call) {
      auto hit = hit_fault(*m, mine, "IOCTL_HOST_MEM_MAP");
      ASSERT_EQ(hit.has_value(), r.point == mine);
      if (hit) {
        EXPECT_EQ(hit->error, 1117u);
      }
    }
  }
}

// Each entry breaks one rule: two codes at once, an empty point, a negative skip (only count takes
// -1), an unknown member.
TEST(Faults, WrongFormsAreRefused) {
  EXPECT_THROW(Fault::from_json({{"point", "x"}, {"error", 1}, {"hresult", 1}}, "f"),
               HostConfigError);
  EXPECT_THROW(Fault::from_json({{"point", ""}, {"error", 1}}, "f"), HostConfigError);
  EXPECT_THROW(Fault::from_json({{"point", "x"}, {"error", 1}, {"skip", -1}}, "f"),
               HostConfigError);
  EXPECT_THROW(Fault::from_json({{"point", "x"}, {"error", 1}, {"when", 1}}, "f"), HostConfigError);
}

}  // namespace
}  // namespace simhost
