// zolva-simhost as users run it.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "simhost/machine/journal.h"
#include "simhost/machine/live_mark.h"
#include "simhost/machine/machine.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// What one run leaves behind. status stays -1 when the program could not be started or was ended
// by a signal, so a test that expects 0, 1 or 2 fails in both cases.
struct Result {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string and raises no error, so a test that needs
// the file to exist has to check that itself.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a folder of its own, which holds the machine and the captured output of the
// latest run. SetUp only names the machine's folder: a test creates the machine with init, and
// some rely on the folder being absent at first.
class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/dev/shm/simhost-tool-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    machine = dir + "/m";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the tool with ZOLVA_SIMHOST=machine (or env_root when given). With stop_after, the
  // program is sent SIGTERM after that long.
  Result run(std::vector<std::string> args, const std::string& env_root = "",
             std::chrono::milliseconds stop_after = std::chrono::milliseconds(0),
             const std::function<void()>& meanwhile = {}) {
    // Output goes to files and not pipes, so the child cannot block on a full pipe while this side
    // is waiting, and wait_growth can read what has been printed so far.
    Result r;
    const std::string out = dir + "/out", err = dir + "/err";
    // posix_spawn, not fork: copying a sanitised test process costs more than the run itself.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The runs of a test share these two files. Truncating them keeps the text of an earlier run
    // out of this result.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      // Both variables are removed here and appended again below, so the child sees one value for
      // each and it is the test's, whatever the caller's environment holds.
      if (v.rfind("ZOLVA_SIMHOST=", 0) != 0 && v.rfind("ASAN_OPTIONS=", 0) != 0) env.push_back(v);
    }
    env.push_back("ZOLVA_SIMHOST=" + (env_root.empty() ? machine : env_root));
    // The leak check at exit costs a quarter second per run; one test keeps it.
    env.push_back(std::string("ASAN_OPTIONS=") +
                  (leak_check ? "detect_leaks=1" : "detect_leaks=0"));
    std::vector<char*> envp, argv{const_cast<char*>(ZOLVA_SIMHOST_TOOL)};
    // Pointers are taken only when env is complete: a push_back after this could move the strings
    // and leave the pointers dangling. The same holds for args, which is a copy owned by this
    // call.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, ZOLVA_SIMHOST_TOOL, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number. There is no child to wait for in that case, so the
    // result goes back with status -1.
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << ZOLVA_SIMHOST_TOOL;
      return r;
    }
    // meanwhile runs only on this path, so a caller that passes it must also give a stop_after
    // above zero.
    if (stop_after.count() > 0) {
      // Wait for the first output and then for what `meanwhile` adds (up to 10 s each), so a
      // loaded machine cannot stop the follower before it has printed.
      auto wait_growth = [&](size_t than) {
        // Running out of polls is not a failure here. The run goes on to the stop, and the test's
        // own checks on the output tell what was missing.
        for (int i = 0; i < 1000 && slurp(out).size() <= than; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      };
      wait_growth(0);
      // Measured before meanwhile runs. Taken afterwards, it could already include the new output,
      // and the second wait would then last its full time for growth that had come and gone.
      const size_t before = slurp(out).size();
      if (meanwhile) meanwhile();
      wait_growth(before);
      std::this_thread::sleep_for(stop_after);
      kill(pid, SIGTERM);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program that dies from SIGTERM itself gives -1. One that catches the signal and exits
    // normally gives its exit code.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  std::string dir, machine;
  // run reads this on each call, so a test sets it before the runs it should cover.
  bool leak_check = false;
};

TEST_F(Tool, InitThenShowOnACleanMachine) {
  leak_check = true;
  Result init = run({"init", machine});
  ASSERT_EQ(init.status, 0) << init.err;
  Result show = run({"show"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_THAT(show.out, HasSubstr("Xeon(R)"));
  EXPECT_THAT(show.out, HasSubstr("GraphicsDrivers\\HwSchMode = 2"));
  EXPECT_THAT(show.out, HasSubstr("0000:ff:1e.3 vendor 0x8086"));
  Result json_show = run({"show", "--json"});
  ASSERT_EQ(json_show.status, 0);
  auto doc = nlohmann::json::parse(json_show.out);
  EXPECT_EQ(doc["host"]["windows"]["program_files"], "C:\\Program Files");
  EXPECT_TRUE(fs::is_directory(machine + "/fs/C/Program Files/Quorvantine/led_conf"));
  // The event texts the build made beside the program are installed, as `make run` does.
  const std::string built =
      (fs::path(ZOLVA_SIMHOST_TOOL).parent_path().parent_path() / "share/l10n/en-us.json").string();
  // Checked before the comparison below, because two missing files would both read as empty and
  // compare equal.
  ASSERT_TRUE(fs::is_regular_file(built)) << built;
  EXPECT_THAT(init.out, HasSubstr("installed the event texts of "));
  EXPECT_EQ(slurp(machine + "/fs/C/Program Files/Quorvantine/l10n/en-us.json"), slurp(built));
}

// Keeps the two failure codes apart: 2 is a bad command line and comes with the usage text, 1 is a
// well-formed command that the machine or its files do not allow.
TEST_F(Tool, InitOptionsAndTheirErrors) {
  // Covers both ways to give a value, as the next argument and after an equals sign, and sizes
  // with a long and a short unit.
  EXPECT_EQ(
      run({"init", machine, "--nvme", "4", "--nvme-size", "4TiB", "--scsi", "2", "--scsi-size=1G"})
          .status,
      0);
  Result again = run({"init", machine});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("already holds a simulated machine"));
  // The first text has the form that parse_size gives its errors, option and value first. Its
  // minimum check comes before the alignment check, so 1000 is reported as too small.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"init", dir + "/a", "--nvme-size", "1000"}, "--nvme-size '1000': must be at least"},
      {{"init", dir + "/a", "--nvme", "many"}, "--nvme must be a number"},
      {{"init"}, "init takes one folder"},
      {{"init", dir + "/a", "--scsi-backing", "disk.img"}, "--scsi-backing wants an absolute path"},
  };
  for (const auto& [args, text] : bad) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_THAT(r.err, HasSubstr(text));
    EXPECT_THAT(r.err, HasSubstr("usage: zolva-simhost"));
  }
  // The four bad command lines must leave nothing at the target folder.
  EXPECT_FALSE(fs::exists(dir + "/a"));
  // A backing that is not there is a machine error, and no machine is left behind.
  Result missing = run({"init", dir + "/b", "--scsi-backing", dir + "/none.img"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("is not a readable file or block device"));
  EXPECT_FALSE(fs::exists(dir + "/b"));
}

TEST_F(Tool, ClearErrorsForBadMachines) {
  Result none = run({"show"}, dir + "/nowhere");
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("create one with `zolva-simhost init " + dir + "/nowhere`"));

  // The wrong type sits one level down, so the message has to carry the dotted path and not just
  // the last name.
  std::ofstream(dir + "/bad.json") << R"({"cpu": {"logical_count": "lots"}})";
  Result from = run({"init", machine, "--from", dir + "/bad.json"});
  EXPECT_EQ(from.status, 1);
  EXPECT_THAT(from.err, HasSubstr("member 'cpu.logical_count'"));
  // A description that is refused must not leave a half-made machine, or the init that follows
  // would find the folder taken.
  EXPECT_FALSE(fs::exists(machine));

  ASSERT_EQ(run({"init", machine}).status, 0);
  auto host = nlohmann::json::parse(slurp(machine + "/host.json"));
  // The braces build an array with one object in it, match and exit_code being its members. That
  // is why the message is expected to say commands[0].
  host["commands"] = {{{"match", "x"}, {"exit_code", "zero"}}};
  std::ofstream(machine + "/host.json") << host.dump();
  // init accepted this machine and the file was changed afterwards, so show has to check host.json
  // again when it loads it.
  Result show = run({"show"});
  EXPECT_EQ(show.status, 1);
  EXPECT_THAT(show.err, HasSubstr("member 'commands[0].exit_code'"));

  Result unknown = run({"frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("unknown command 'frobnicate'"));
}

TEST_F(Tool, SetRefusesAMemberNothingReadsAtEveryDepth) {
  // One drive of each kind, so that nvme[0] and scsi[0] exist and a refusal is about the unknown
  // member and not about a missing element.
  ASSERT_EQ(run({"init", machine, "--nvme", "1", "--scsi", "1"}).status, 0);
  auto host_json = [&] { return slurp(machine + "/host.json"); };
  const std::string before = host_json();
  struct Case {
    const char* assignment;
    const char* named;  // the member the refusal names
  } refused[] = {
      {"bogus.x=1", "'bogus'"},
      {"kdriver.bogus=1", "kdriver.bogus"},
      {"nvme[0].bogus=1", "nvme[0].bogus"},
      {"nvme[0].opal.bogus=true", "nvme[0].opal.bogus"},
      {"nvme[0].smart.bogus=1", "nvme[0].smart.bogus"},
      {"scsi[0].bogus=1", "scsi[0].bogus"},
      {"os_disk.bogus=1", "os_disk.bogus"},
      {"cpu.bogus=1", "cpu.bogus"},
      {"gpu.bogus=1", "gpu.bogus"},
  };
  for (const Case& c : refused) {
    Result r = run({"set", c.assignment});
    EXPECT_EQ(r.status, 1) << c.assignment;
    EXPECT_THAT(r.err, HasSubstr(c.named)) << c.assignment;
  }
  // The file is compared as text, so a refused set may not even rewrite it in another layout.
  EXPECT_EQ(host_json(), before);
  // Members that are read are taken, at every depth.
  for (const char* ok : {"kdriver.present=false", "nvme[0].opal.locked=true",
                         "nvme[0].smart.temperature=300", "scsi[0].vendor=ACME"})
    EXPECT_EQ(run({"set", ok}).status, 0) << ok << run({"set", ok}).err;
  EXPECT_NE(host_json(), before);
}

// One machine is carried through the whole test and later checks depend on earlier steps: the
// processor count, the fault and the boot count that show prints come from the commands before it.
// Moving a step changes what the later ones must expect.
TEST_F(Tool, SetFaultRebootJournal) {
  ASSERT_EQ(run({"init", machine}).status, 0);
  EXPECT_EQ(run({"set", "cpu.logical_count=8",
                 "registry.HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\HwSchMode=0"})
                .status,
            0);
  // Zero has the right type, so this refusal is about the range of the value.
  Result bad = run({"set", "cpu.logical_count=0"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("cpu.logical_count"));
  EXPECT_EQ(run({"fault", "add", "CreateFileA", "--error", "5", "--count", "2", "--skip", "1",
                 "--match", "*.conf"})
                .status,
            0);
  // The two options exclude each other, which is a mistake on the command line and gives 2. No
  // fault is stored, as the count at the clear below confirms.
  Result both = run({"fault", "add", "ReadFile", "--error", "5", "--hresult", "0x1"});
  EXPECT_EQ(both.status, 2);
  EXPECT_THAT(both.err, HasSubstr("exactly one of error and hresult"));
  {
    // A program with the kernel driver open (the running service) holds a live mark: no reboot
    // under it.
    simhost::LiveMark in_use(*simhost::Machine::open(machine));
    // The mark is held by the test process and not by the tool, so the message has to name this
    // process's id.
    Result refused = run({"reboot"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err,
                HasSubstr(fmt::format("reboot: the kernel driver is open in process {} (the "
                                      "service is running?): stop it first",
                                      getpid())));
    // A refused reboot is not counted.
    EXPECT_THAT(run({"show"}).out, HasSubstr("boots     0"));
  }
  // The mark ended with the block above, so the same command now succeeds and the count goes from
  // 0 to 1.
  EXPECT_EQ(run({"reboot"}).status, 0);

  Result show = run({"show"});
  EXPECT_THAT(show.out, HasSubstr("(8 logical processors)"));
  EXPECT_THAT(show.out, HasSubstr("HwSchMode = 0"));
  EXPECT_THAT(show.out, HasSubstr(R"("match":"*.conf")"));
  EXPECT_THAT(show.out, HasSubstr("boots     1"));
  // Only the CreateFileA fault was accepted, hence one.
  EXPECT_THAT(run({"fault", "clear"}).out, HasSubstr("cleared 1 fault"));

  // --follow prints the journal and then what is appended, until it is stopped.
  Result follow = run({"journal", "--follow"}, "", std::chrono::milliseconds(200), [&] {
    // Written by this process once the tool has printed something, so the entry exercises what is
    // appended while the tool runs.
    simhost::Journal(machine + "/journal.jsonl").record("late", {{"n", 1}}, {{"ok", true}});
  });
  // run gives -1 for a program killed by the signal, so 0 means that the tool catches SIGTERM and
  // leaves normally.
  EXPECT_EQ(follow.status, 0);
  EXPECT_THAT(follow.out, HasSubstr(R"("call":"reboot")"));
  EXPECT_THAT(follow.out, HasSubstr(R"("call":"late")"));
}

TEST_F(Tool, DrivesShowAndSparseImages) {
  Result init = run({"init", machine, "--nvme", "4"});
  ASSERT_EQ(init.status, 0) << init.err;
  Result show = run({"show"});
  ASSERT_EQ(show.status, 0) << show.err;
  for (int i = 0; i < 4; ++i) {
    // Drive i is on bus 0x20 + i, and disk number 0 belongs to the system disk, which moves the
    // drives up by one: nvme3 is at 0000:23:00.0 and is PHYSICALDRIVE4.
    EXPECT_THAT(show.out, HasSubstr(fmt::format("nvme{} at 0000:{:02x}:00.0", i, 0x20 + i)));
    EXPECT_THAT(show.out, HasSubstr(fmt::format("PHYSICALDRIVE{} nvme:nvme{}", i + 1, i)));
  }
  EXPECT_THAT(show.out, Not(HasSubstr("nvme4")));
  EXPECT_THAT(show.out, HasSubstr("PHYSICALDRIVE0 os"));
  // Hot removal and arrival of a disk.
  EXPECT_EQ(run({"hotremove", "nvme2"}).status, 0);
  EXPECT_THAT(run({"show"}).out, Not(HasSubstr("nvme:nvme2")));
  // Removing a disk that is already out is an error of state and gives 1, while a command without
  // a disk name, as below, gives 2.
  EXPECT_EQ(run({"hotremove", "nvme2"}).status, 1);
  EXPECT_EQ(run({"hotplug", "nvme2"}).status, 0);
  // The disk comes back under the number it had before, 2 + 1.
  EXPECT_THAT(run({"show"}).out, HasSubstr("PHYSICALDRIVE3 nvme:nvme2"));
  EXPECT_EQ(run({"hotplug"}).status, 2);
  // A present disk arrives again without leaving; a removed one cannot be reseated.
  EXPECT_EQ(run({"reseat", "nvme2"}).status, 0);
  EXPECT_THAT(run({"show"}).out, HasSubstr("PHYSICALDRIVE3 nvme:nvme2"));
  EXPECT_EQ(run({"hotremove", "nvme2"}).status, 0);
  EXPECT_EQ(run({"reseat", "nvme2"}).status, 1);
  EXPECT_EQ(run({"reseat"}).status, 2);
  // The sample LED set and the slot ports of the controllers.
  EXPECT_TRUE(fs::exists(machine + "/fs/C/Program Files/Quorvantine/led_conf/vendor.yaml"));
  EXPECT_TRUE(fs::exists(machine + "/sys/bus/pci/devices/0000:16:03.0/config"));
  // 4096 bytes is the full configuration space of a PCI Express function.
  EXPECT_EQ(fs::file_size(machine + "/sys/bus/pci/devices/0000:16:03.0/config"), 4096u);
}

TEST_F(Tool, ThirtyTwoLargeDrivesInitSparsely) {
  Result init = run({"init", machine, "--nvme", "32", "--nvme-size", "4T"});
  ASSERT_EQ(init.status, 0) << init.err;
  // Images written rather than made sparse show in the blocks they take (the speed of init
  // is a figure of simhost's benchmark, not of this test).
  uintmax_t blocks = 0;
  for (const auto& e : fs::directory_iterator(machine + "/images")) {
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. The images claim 32 times 4 TiB, or 128 TiB, while the
    // limit below allows 512 KiB for all of them together.
    blocks += static_cast<uintmax_t>(st.st_blocks);
    // Numbering starts at 0, so this is the last of the 32 drives. Its apparent size must still be
    // the full 4 TiB.
    if (e.path().filename() == "nvme31.img") {
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), 4ull << 40);
    }
  }
  EXPECT_LT(blocks, 1024u);  // under half a megabyte really written
}

TEST_F(Tool, GpuRequestsWaitInTheMachineForTheRunningKernels) {
  ASSERT_EQ(run({"init", machine, "--nvme", "0"}).status, 0);
  // The block is given in hexadecimal and must be stored as the number 16, as the expected list
  // below has it.
  Result r = run({"gpu", "cc-find", "1", "0x10", "--count", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"kind\":\"cc_find\""));
  ASSERT_EQ(run({"gpu", "fail-drive", "7"}).status, 0);
  ASSERT_EQ(run({"gpu", "assert", "stripe 4 lost", "x"}).status, 0);
  auto state = nlohmann::json::parse(slurp(machine + "/state.json"));
  const nlohmann::json want = nlohmann::json::parse(R"([
    {"kind": "cc_find", "dg": 1, "block": 16, "count": 3},
    {"kind": "fail_drive", "instance": 7},
    {"kind": "assert", "messages": ["stripe 4 lost", "x"]}])");
  // Arrays compare element by element, so this also checks that requests are kept in the order
  // they were made.
  EXPECT_EQ(state["gpu"]["requests"], want);
  Result list = run({"gpu", "requests"});
  EXPECT_EQ(list.status, 0);
  EXPECT_THAT(list.out, HasSubstr("\"instance\":7"));

  struct Bad {
    std::vector<std::string> args;
    const char* why;
  };
  // Instances run from 0 to 31, so 32 is the first value past the end.
  const Bad bad[] = {
      {{"gpu", "fail-drive", "32"}, "instance: expected 0 to 31, got 32"},
      {{"gpu", "fail-drive"}, "usage: zolva-simhost gpu fail-drive INSTANCE"},
      {{"gpu", "cc-find", "0", "-1"}, "BLOCK must be a number"},
      {{"gpu", "explode"}, "unknown gpu command 'explode'"},
  };
  for (const Bad& b : bad) {
    Result e = run(b.args);
    EXPECT_EQ(e.status, 2) << b.args[1];
    EXPECT_THAT(e.err, HasSubstr(b.why));
  }
  // Read again from disk, as the earlier copy could not show a change made by the refused
  // commands.
  state = nlohmann::json::parse(slurp(machine + "/state.json"));
  EXPECT_EQ(state["gpu"]["requests"].size(), 3u);  // refused requests change nothing
  // The command itself is well formed and only the machine is absent, so the code is 1 and not 2.
  Result none = run({"gpu", "rate", "8"}, dir + "/absent");
  EXPECT_EQ(none.status, 1);
}

}  // namespace
