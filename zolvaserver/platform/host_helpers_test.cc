// enable_hags, get_dev_numa_node, os_exec and the sleeps.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "simhost/machine/faults.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/settings.h"
#include "simhost/machine/temp_machine.h"
#include "zolvaserver/platform/hags.h"
#include "zolvaserver/platform/numa.h"
#include "zolvaserver/platform/os_exec.h"
#include "zolvaserver/platform/sleep.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva {
namespace {

using nlohmann::json;

// Setting path of the value, in the form set_machine_value takes once "=" and a JSON value are
// appended.
const std::string kHags =
    "registry.HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\HwSchMode";

// Reads the value back from the simulated registry; a missing value comes back as JSON null, not
// as an exception.
json hws_value() {
  return simhost::Machine::current()
      ->state()
      .read()["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]
      .value("HwSchMode", json());
}

// Counts journal entries by call name, which shows whether a write was attempted at all, even one
// that leaves the value the same.
int set_value_calls() {
  int n = 0;
  for (const auto& l : simhost::Machine::current()->journal().read_all())
    n += l["call"] == "RegSetValueExA";
  return n;
}

void fault(const json& f) {
  simhost::add_fault(simhost::Machine::current()->state(), simhost::Fault::from_json(f, "t"));
}

// A new TempMachine already has the value at 2. The flag starts true to show that enable_hags
// clears it even when it returns early.
TEST(Hags, AlreadyOnWritesNothing) {
  simhost::TempMachine m;
  bool changed = true;
  enable_hags(changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(set_value_calls(), 0);
}

TEST(Hags, MissingOrOffIsSetTo2) {
  // "null" stands for a missing value: the read then fails with 2 (file not found) and logs it.
  // With "0" and "1" the read succeeds, so the same message must be absent.
  for (const char* before : {"null", "0", "1"}) {
    simhost::TempMachine m;
    simhost::set_machine_value(m.root(), kHags + "=" + before);
    testing::LogCapture log;
    bool changed = false;
    enable_hags(changed);
    EXPECT_TRUE(changed) << before;
    EXPECT_EQ(hws_value(), 2) << before;
    EXPECT_EQ(log.has("[debug] Failed to read reg HwSchMode. rc=2"), std::string(before) == "null");
  }
}

// Error 5 (access denied) is injected into the open and then into the write. Either way the flag,
// true beforehand, must end false and the registry must still hold 0.
TEST(Hags, FailuresLeaveTheFlagClear) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"RegCreateKeyExA", "[error] Failed to open reg HwSchMode. rc=5"},
      {"RegSetValueExA", "[error] Failed to set reg HwSchMode. rc=5"},
  };
  for (const auto& [point, text] : cases) {
    simhost::TempMachine m;
    simhost::set_machine_value(m.root(), kHags + "=0");
    fault({{"point", point}, {"error", 5}});
    testing::LogCapture log;
    bool changed = true;
    enable_hags(changed);
    EXPECT_FALSE(changed) << point;
    EXPECT_TRUE(log.has(text)) << log.text();
    EXPECT_EQ(hws_value(), 0);
  }
}

TEST(Numa, NodeOfAFileAndOfNothing) {
  simhost::TempMachine m;
  // Starts at 7, a value no assertion expects, so the -1 below proves that a failed call writes
  // the output.
  int32_t node = 7;
  EXPECT_EQ(get_dev_numa_node("C:\\Windows", node), -5);  // a folder cannot be opened so
  EXPECT_EQ(node, -1);
  testing::LogCapture log;
  EXPECT_EQ(get_dev_numa_node("C:\\nope", node), -2);
  EXPECT_EQ(node, -1);
  EXPECT_TRUE(log.has("[error] Failed to CreateFile C:\\nope: 2"));
  // An empty file under fs/C in the machine's root appears to the code under test as C:\dev.img.
  std::FILE* f = std::fopen((m.root() + "/fs/C/dev.img").c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(get_dev_numa_node("C:\\dev.img", node), 0);
  EXPECT_EQ(node, 0);
}

simhost::InitOptions scripted() {
  // The first 64-byte chunk is 10 A, one NUL and 53 B (10 + 1 + 53 = 64); the 10 C fall into the
  // second. Cutting at the NUL therefore loses the B bytes but keeps the C bytes.
  std::string nul_chunks =
      std::string(10, 'A') + '\0' + std::string(53, 'B') + std::string(10, 'C');
  std::string hex;
  for (unsigned char c : nul_chunks) hex += fmt::format("{:02x}", c);
  simhost::InitOptions o;
  o.from =
      json{{"commands", json::array({
                            {{"match", "dmsetup info -c -o open --noheadings /dev/mapper/dg0vd1"},
                             {"stdout", "0\n"}},
                            {{"match", "print200"},
                             {"stdout", std::string(200, 'p')},
                             {"exit_code", 4},
                             {"delay_ms", 50}},
                            {{"match", "nul"}, {"stdout_hex", hex}},
                        })}};
  return o;
}

TEST(OsExec, CapturesTheChildsOutput) {
  simhost::TempMachine m(scripted());
  // The old text must vanish, which shows that os_exec replaces the output instead of appending to
  // it.
  std::string out = "stale";
  EXPECT_EQ(os_exec("print200", out), 0);  // the exit code is not looked at
  EXPECT_EQ(out, std::string(200, 'p'));
  EXPECT_EQ(os_exec("dmsetup info -c -o open --noheadings /dev/mapper/dg0vd1", out), 0);
  EXPECT_EQ(out, "0\n");
  EXPECT_EQ(os_exec("nul", out), 0);  // each 64-byte chunk is kept up to its first NUL
  EXPECT_EQ(out, std::string(10, 'A') + std::string(10, 'C'));
}

TEST(OsExec, FailuresGiveMinus40) {
  simhost::TempMachine m(scripted());
  testing::LogCapture log;
  std::string out;
  EXPECT_EQ(os_exec("no-such-program --x", out), -40);
  EXPECT_TRUE(log.has("[debug] os_exec (no-such-program --x)\n"));
  EXPECT_TRUE(log.has("[error] os_exec launch failed. (2)\n"));
  // Added only now, so the launch failure above is met first. The pipe failure gives the same -40,
  // and only the log tells the two apart.
  fault({{"point", "CreatePipe"}, {"error", 8}});
  EXPECT_EQ(os_exec("print200", out), -40);
  EXPECT_TRUE(log.has("[error] Create stdout pipe pair failed.(8)\n"));
}

TEST(Sleep, MillisecondsAndSeconds) {
  // Only lower bounds are tested, because a loaded machine may oversleep. The steady clock keeps
  // wall-clock changes out of the result.
  auto t0 = std::chrono::steady_clock::now();
  sleep_ms(20);
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_GE(t1 - t0, std::chrono::milliseconds(20));
  sleep_sec(1);
  auto t2 = std::chrono::steady_clock::now();
  EXPECT_GE(t2 - t1, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace zolva
