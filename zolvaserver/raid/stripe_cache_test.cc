/*
 * Exercises setup, flush, progress and removal of a stripe cache by calling the *_steps functions
 * with a port that answers from a script and records what was asked of it. Later tests send
 * commands through the platform's process helper on a simulated machine, where exit codes come
 * from scripted dmsetup entries. The operations share state through the VD: stripe_cache_active is
 * set by a successful setup, cleared by a successful removal, and left as it was by a failure.
 * Many tests call several operations in a row on one VD, so the order of their steps matters.
 */
#include "zolvaserver/raid/stripe_cache.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "simhost/machine/temp_machine.h"
#include "zolvaserver/raid/log_capture.h"
#include "zolvaserver/raid/virtual_drive.h"

namespace zolva {
namespace {

// The platform as a script: disk paths per VD (each look-up takes the next answer, the last
// one repeats), command outputs and results, and a record of what ran.
class ScriptedPort : public StripeCachePort {
 public:
  // Answers are consumed from the front until one is left: {"N/A", "", disk} gives no disk twice
  // and then the disk for good. A key without a script gets an empty queue and reads as "N/A". The
  // look-up is counted before that test, so failed look-ups count too.
  std::string dev_path(const ZolvaVirtualDrive& vd) override {
    auto& answers = paths[vd.key];
    ++lookups;
    if (answers.empty()) return "N/A";
    std::string p = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return p;
  }
  // The command is recorded even when the scripted result is a failure. exec_rc tells whether the
  // command could be run, exit_code how it ended, and the two are set independently.
  ErrnoResult exec(const std::string& command, std::string& output, uint32_t& code) override {
    commands.push_back(command);
    output = exec_output;
    code = exit_code;
    return exec_rc;
  }
  // Recorded as path@offset+length, so one string comparison checks the disk and the range
  // together.
  WinResult write_zeros(const std::string& path, uint64_t offset, uint64_t length) override {
    zeroed.push_back(path + "@" + std::to_string(offset) + "+" + std::to_string(length));
    return zero_rc;
  }
  void sleep_sec(uint32_t seconds) override { slept += seconds; }
  ErrnoResult remove_target(const std::string& target) override {
    removed.push_back(target);
    return remove_rc;
  }

  std::map<uint32_t, std::deque<std::string>> paths;
  std::string exec_output;
  int exec_rc = 0, zero_rc = 0, remove_rc = 0;
  uint32_t exit_code = 0;
  std::vector<std::string> commands, zeroed, removed;
  uint32_t slept = 0;
  int lookups = 0;
};

class StripeCacheTest : public ::testing::Test {
 protected:
  // V is dg1vd3 with 1000 blocks, which makes 8000 sectors in the table line; its cache is VD 0 of
  // group 2. The two point at each other by address, so a copied VD still refers to the fixture's
  // objects until it is relinked.
  StripeCacheTest() {
    vd_.dg_id = 1;
    vd_.vd_id = 3;
    vd_.key = make_vd_key(1, 3);
    vd_.block_num = 1000;
    vd_.started = true;
    cache_.dg_id = 2;
    cache_.vd_id = 0;
    cache_.key = make_vd_key(2, 0);
    cache_.started = true;
    vd_.cache_vd = &cache_;
    cache_.cached_vd = &vd_;
    port_.paths[vd_.key] = {"\\\\.\\PHYSICALDRIVE4"};
    port_.paths[cache_.key] = {"\\\\.\\PHYSICALDRIVE7"};
  }
  ZolvaVirtualDrive vd_, cache_;
  ScriptedPort port_;
};

TEST_F(StripeCacheTest, SetupRefusesMissingPreconditionsAndRunsNothing) {
  struct Case {
    const char* what;
    std::function<void(ZolvaVirtualDrive&, ZolvaVirtualDrive&)> change;
    const char* log;
  };
  const Case cases[] = {
      {"no cache", [](auto& v, auto&) { v.cache_vd = nullptr; },
       "error BUG: cache_vd not set while setting up stripe-cache"},
      {"vd stopped", [](auto& v, auto&) { v.started = false; },
       "error BUG: VD not started while setting up stripe-cache"},
      {"cache stopped", [](auto&, auto& c) { c.started = false; },
       "error BUG: Cache VD not started while setting up stripe-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on fresh copies. The copied VD still points at the fixture's cache_, so it
    // is relinked first; the change comes after that, or the "no cache" case would have its null
    // pointer overwritten.
    ZolvaVirtualDrive vd = vd_, cache = cache_;
    vd.cache_vd = &cache;
    c.change(vd, cache);
    LogCapture log;
    EXPECT_EQ(setup_stripe_cache_steps(vd, 3, true, port_), -22);
    EXPECT_TRUE(log.contains(c.log));
    EXPECT_FALSE(vd.stripe_cache_active);
  }
  // The port is shared by the three cases, so these checks cover them together: the refusal comes
  // before the first disk look-up.
  EXPECT_TRUE(port_.commands.empty());
  EXPECT_TRUE(port_.zeroed.empty());
  EXPECT_EQ(port_.lookups, 0);
}

TEST_F(StripeCacheTest, SetupCleansTheCacheAndCreatesTheTarget) {
  EXPECT_EQ(setup_stripe_cache_steps(vd_, 3, true, port_), 0);
  // Just the first 4096 bytes are zeroed, and on the cache's disk (7), not on the VD's (4), which
  // holds the data.
  EXPECT_EQ(port_.zeroed, (std::vector<std::string>{"\\\\.\\PHYSICALDRIVE7@0+4096"}));
  ASSERT_EQ(port_.commands.size(), 1u);
  EXPECT_EQ(port_.commands[0],
            "dmsetup create dg1vd3 --table \"0 8000 stripecache 3 \\\\.\\PHYSICALDRIVE4 "
            "\\\\.\\PHYSICALDRIVE7 0\"");
  EXPECT_TRUE(vd_.stripe_cache_active);
  // Both disks answer at the first look-up, so no second is spent waiting.
  EXPECT_EQ(port_.slept, 0u);
  // Already attached: nothing more runs.
  EXPECT_EQ(setup_stripe_cache_steps(vd_, 3, true, port_), 0);
  EXPECT_EQ(port_.commands.size(), 1u);
}

TEST_F(StripeCacheTest, SetupWaitsForTheDisksAndGivesUpAfterSixLookups) {
  // The VD's disk shows up at the third look-up ("N/A" is no disk).
  port_.paths[vd_.key] = {"N/A", "", "\\\\.\\PHYSICALDRIVE4"};
  // Look-ups one and two give no disk, each followed by a one-second sleep, and the third
  // succeeds: two seconds in all. An empty path counts as no disk, just like "N/A".
  EXPECT_EQ(setup_stripe_cache_steps(vd_, 2, false, port_), 0);
  EXPECT_EQ(port_.slept, 2u);
  EXPECT_TRUE(port_.zeroed.empty());  // no clean flag
  EXPECT_EQ(port_.commands.size(), 1u);

  // Without clearing the flag the next setup would return 0 at once as already attached. The VD's
  // script is down to its last answer, the real disk, so the waiting that follows is for the cache
  // alone.
  vd_.stripe_cache_active = false;
  port_.slept = 0;
  port_.commands.clear();
  port_.paths[cache_.key] = {"N/A"};
  EXPECT_EQ(setup_stripe_cache_steps(vd_, 2, true, port_), -19);
  EXPECT_EQ(port_.slept, 5u);  // six look-ups, a second apart
  EXPECT_TRUE(port_.commands.empty());
  EXPECT_FALSE(vd_.stripe_cache_active);
}

TEST_F(StripeCacheTest, SetupFailuresAreReturned) {
  // Zeroing comes before the create command, so its failure ends the setup with nothing created.
  // The VD stays inactive, which lets the second attempt below run in full.
  port_.zero_rc = -5;
  EXPECT_EQ(setup_stripe_cache_steps(vd_, 2, true, port_), -5);
  EXPECT_TRUE(port_.commands.empty());
  port_.zero_rc = 0;
  port_.exec_rc = -40;
  LogCapture log;
  EXPECT_EQ(setup_stripe_cache_steps(vd_, 2, true, port_), -40);
  EXPECT_TRUE(log.contains("error Failed to add stripe cache: -40"));
  EXPECT_FALSE(vd_.stripe_cache_active);
}

// A command that runs but exits with a code other than 0 did not do its work: no operation
// counts it as done, and the failure names the command and its code.
TEST_F(StripeCacheTest, ACommandThatExitsWithFailureFailsTheOperation) {
  // exec_rc stays 0: the command could be started, and only its exit code tells of the failure.
  port_.exit_code = 1;
  port_.exec_output = "0 8000 stripecache 3 100 100\n";  // never read after a failure
  LogCapture log;
  // kStripeCacheCommandFailed is the -5 seen in the log lines below.
  EXPECT_EQ(setup_stripe_cache_steps(vd_, 3, false, port_), kStripeCacheCommandFailed);
  EXPECT_FALSE(vd_.stripe_cache_active);
  EXPECT_TRUE(log.contains("error Command exited with code 1: dmsetup create dg1vd3 --table"));
  EXPECT_TRUE(log.contains("error Failed to add stripe cache: -5"));

  // The setup above failed and the VD is inactive, yet the flush still issues its command: it does
  // not depend on stripe_cache_active.
  EXPECT_EQ(flush_stripe_cache_steps(vd_, port_), kStripeCacheCommandFailed);
  EXPECT_TRUE(log.contains("error Failed to start flushing stripe cache: -5"));

  // Starts away from 0 so that the check below proves the fraction was overwritten on failure. The
  // output does hold 100 of 100, so reading it would have given 1.0 and looked like a finished
  // flush.
  double fraction = 0.5;
  EXPECT_EQ(stripe_cache_flush_progress_steps(vd_, fraction, port_), kStripeCacheCommandFailed);
  EXPECT_EQ(fraction, 0.0);
  // Progress failures are logged at debug level, unlike the error lines of setup and flush.
  EXPECT_TRUE(log.contains("debug Command exited with code 1: dmsetup status /dev/mapper/dg1vd3"));
  EXPECT_TRUE(log.contains("debug Failed to check flush progress: -5"));

  // Set by hand because the setup failed; for an inactive cache the removal returns 0 before it
  // reaches the status command.
  vd_.stripe_cache_active = true;
  EXPECT_EQ(remove_stripe_cache_steps(vd_, true, fraction, port_), kStripeCacheCommandFailed);
  EXPECT_TRUE(port_.removed.empty());
  EXPECT_TRUE(vd_.stripe_cache_active);
}

TEST_F(StripeCacheTest, FlushProgressReadsTheStatus) {
  // Parse failures keep the command's result 0 and show up as fraction 0.0 plus a debug line, so a
  // caller cannot tell them from "nothing written yet" by the return value. In the first row, 150
  // of 200 gives 0.75.
  struct Case {
    std::string output;
    int rc;
    double fraction;
    const char* log;
  };
  const Case cases[] = {
      {"0 8000 stripecache 3 200 150\n", 0, 0.75, nullptr},
      {"0 8000 stripecache 3 200 200\n", 0, 1.0, nullptr},
      {"0 8000 stripecache\n", 0, 0.0, "debug Failed to parse progress string"},
      {"0 8000 stripecache 3 0 0\n", 0, 0.0, "debug Failed to parse total dirty blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    port_.exec_output = c.output;
    // Neither 0.0 nor any expected value, so each row proves that the call wrote the fraction.
    double fraction = 0.5;
    LogCapture log;
    EXPECT_EQ(stripe_cache_flush_progress_steps(vd_, fraction, port_), c.rc);
    EXPECT_DOUBLE_EQ(fraction, c.fraction);
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
  EXPECT_EQ(port_.commands.back(), "dmsetup status /dev/mapper/dg1vd3");

  port_.exec_rc = -40;
  double fraction = 0.5;
  LogCapture log;
  EXPECT_EQ(stripe_cache_flush_progress_steps(vd_, fraction, port_), -40);
  EXPECT_TRUE(log.contains("debug Failed to check flush progress: -40"));
  EXPECT_EQ(fraction, 0.0);

  // Without a cache VD everything is written back.
  vd_.cache_vd = nullptr;
  // Cleared so that the last check shows the answer 1.0 came without running a status command.
  port_.commands.clear();
  EXPECT_EQ(stripe_cache_flush_progress_steps(vd_, fraction, port_), 0);
  EXPECT_EQ(fraction, 1.0);
  EXPECT_TRUE(port_.commands.empty());
}

TEST_F(StripeCacheTest, RemovalWithTheCheckWaitsForTheFlush) {
  vd_.stripe_cache_active = true;
  port_.exec_output = "0 8000 stripecache 3 100 50";
  double fraction = 0;
  // 50 of 100 blocks are written back, so the removal answers -11, reports 0.5 and leaves the
  // target alone; the caller is to ask again later.
  EXPECT_EQ(remove_stripe_cache_steps(vd_, true, fraction, port_), -11);
  EXPECT_DOUBLE_EQ(fraction, 0.5);
  EXPECT_TRUE(port_.removed.empty());
  EXPECT_TRUE(vd_.stripe_cache_active);

  // An unreadable status never counts as flushed.
  port_.exec_output = "garbage";
  // One word is too few to parse, so the fraction is 0.0 and the removal is held back just as for
  // an unfinished flush.
  EXPECT_EQ(remove_stripe_cache_steps(vd_, true, fraction, port_), -11);
  EXPECT_TRUE(port_.removed.empty());

  port_.exec_output = "0 8000 stripecache 3 100 100";
  EXPECT_EQ(remove_stripe_cache_steps(vd_, true, fraction, port_), 0);
  // Removal takes the bare target name, not the /dev/mapper path that the status and flush
  // commands use.
  EXPECT_EQ(port_.removed, (std::vector<std::string>{"dg1vd3"}));
  EXPECT_FALSE(vd_.stripe_cache_active);
  // Not active: nothing to do.
  EXPECT_EQ(remove_stripe_cache_steps(vd_, false, fraction, port_), 0);
  EXPECT_EQ(port_.removed.size(), 1u);
}

// The same operations over the platform of a simulated machine whose `dmsetup` is scripted.
simhost::InitOptions scripted_dmsetup() {
  // The entries cover status and flush for dg0vd1, where 200 of 400 blocks gives 0.5, creates for
  // groups 0 and 3, and a flush of dg3vd1 that exits with 2. An entry without exit_code ends with
  // 0.
  simhost::InitOptions o;
  o.from = nlohmann::json{
      {"commands",
       nlohmann::json::array({
           {{"match", "dmsetup status /dev/mapper/dg0vd1"},
            {"stdout", "0 16384 stripecache 2 400 200\n"}},
           {{"match", "dmsetup message /dev/mapper/dg0vd1 0 cleaner"}, {"stdout", ""}},
           // Targets of group 3 cannot be made: the tool prints its complaint and exits 1.
           {{"match", "dmsetup create dg3vd* --table *"},
            {"stdout", "device-mapper: reload ioctl failed\n"},
            {"exit_code", 1}},
           {{"match", "dmsetup create dg0vd* --table *"}, {"stdout", ""}},
           {{"match", "dmsetup message /dev/mapper/dg3vd1 0 cleaner"}, {"exit_code", 2}},
       })}};
  return o;
}

// Disk paths from a script, commands through the platform's process helper.
class PlatformExecPort : public ScriptedPort {
 public:
  // Only the command execution is real here; disk paths, zeroing, sleeping and removal stay
  // scripted, and the inherited exec_output and exit_code have no effect.
  ErrnoResult exec(const std::string& command, std::string& output, uint32_t& code) override {
    commands.push_back(command);
    return platform_stripe_cache_port().exec(command, output, code);
  }
};

TEST(StripeCachePlatform, AFailingCreateIsNoAttachedCache) {
  simhost::TempMachine machine(scripted_dmsetup());
  ZolvaVirtualDrive vd, cache;
  vd.dg_id = 3;
  vd.vd_id = 1;
  vd.key = make_vd_key(3, 1);
  vd.block_num = 100;
  vd.started = true;
  vd.cache_vd = &cache;
  cache.dg_id = 1;
  cache.key = make_vd_key(1, 0);
  cache.started = true;
  cache.cached_vd = &vd;
  PlatformExecPort port;
  port.paths[vd.key] = {"\\\\.\\PHYSICALDRIVE4"};
  port.paths[cache.key] = {"\\\\.\\PHYSICALDRIVE7"};

  LogCapture log;
  EXPECT_EQ(setup_stripe_cache_steps(vd, 2, false, port), kStripeCacheCommandFailed);
  EXPECT_FALSE(vd.stripe_cache_active);
  EXPECT_TRUE(log.contains("error Command exited with code 1: dmsetup create dg3vd1 --table"));
  EXPECT_TRUE(log.contains("error Failed to add stripe cache: -5"));
  // This goes through the platform port, so it is not recorded in port.commands.
  EXPECT_EQ(flush_stripe_cache(vd), kStripeCacheCommandFailed);
  EXPECT_TRUE(log.contains(
      "error Command exited with code 2: dmsetup message /dev/mapper/dg3vd1 0 cleaner"));

  // The same create for a group whose target the tool makes: attached.
  vd.dg_id = 0;
  // Just dg_id changes, while key still belongs to group 3: disk paths are found by key, the
  // target name is built from dg_id and vd_id. The same scripted disks therefore serve dg0vd1.
  EXPECT_EQ(setup_stripe_cache_steps(vd, 2, false, port), 0);
  EXPECT_TRUE(vd.stripe_cache_active);
  // The failed create and this one; 100 blocks become 800 sectors.
  ASSERT_EQ(port.commands.size(), 2u);
  EXPECT_EQ(port.commands[1],
            "dmsetup create dg0vd1 --table \"0 800 stripecache 2 \\\\.\\PHYSICALDRIVE4 "
            "\\\\.\\PHYSICALDRIVE7 0\"");
}

TEST(StripeCachePlatform, CommandsRunThroughTheProcessHelper) {
  simhost::TempMachine machine(scripted_dmsetup());
  ZolvaVirtualDrive vd, cache;
  vd.dg_id = 0;
  vd.vd_id = 1;
  vd.started = true;
  vd.cache_vd = &cache;
  // Marks the cache as attached without a create command, so that the removal below has something
  // to act on.
  vd.stripe_cache_active = true;
  cache.started = true;
  cache.cached_vd = &vd;

  EXPECT_EQ(flush_stripe_cache(vd), 0);
  double fraction = 0;
  EXPECT_EQ(stripe_cache_flush_progress(vd, fraction), 0);
  EXPECT_DOUBLE_EQ(fraction, 0.5);
  // The scripted status stays at 200 of 400, so the checked removal is refused with -11.
  EXPECT_EQ(remove_stripe_cache(vd, true, fraction), -11);
  EXPECT_TRUE(vd.stripe_cache_active);

  // The platform has no removal: -130, and the cache stays.
  LogCapture log;
  // Without the check the unfinished flush no longer holds the removal back, and it reaches the
  // platform's own answer.
  EXPECT_EQ(remove_stripe_cache(vd, false, fraction), -130);
  EXPECT_TRUE(log.contains("error Failed to remove stripe cache: -130"));
  EXPECT_TRUE(vd.stripe_cache_active);

  // A command the machine does not have cannot start (-40).
  vd.vd_id = 2;
  // The flush entry names dg0vd1 exactly, so dg0vd2 matches nothing.
  EXPECT_EQ(flush_stripe_cache(vd), -40);
  EXPECT_TRUE(log.contains("error Failed to start flushing stripe cache: -40"));
}

}  // namespace
}  // namespace zolva
