/*
 * Runs get_sysinfo against simulated machines whose WMI objects, step results and faults are given
 * as JSON. Each TempMachine is set up before the query and stands in for the system's WMI while it
 * is in scope. The cases cover the name table, the choice among several objects, a failure at each
 * COM step, and recovery after a passing fault.
 */
#include "zolvaserver/platform/sysinfo.h"

#include <gtest/gtest.h>

#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva {
namespace {

using nlohmann::json;

simhost::InitOptions machine_with(json members) {
  simhost::InitOptions o;
  o.from = std::move(members);
  return o;
}

TEST(Sysinfo, AttributesByTable) {
  simhost::TempMachine m;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sys_vendor", "Simhost"},  {"product_name", "Simhost Server S1"},
      {"product_version", "1.0"}, {"bios_version", "1.0.0"},
      {"Name", "SIMHOST"},  // outside the table: that property of Win32_ComputerSystem
  };
  // Run the table twice: every query sets COM security again, which Windows allows only once.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, want] : cases) {
      std::string out;
      EXPECT_EQ(get_sysinfo(out, name), 0) << name;
      EXPECT_EQ(out, want) << name;
    }
  }
}

// For sys_vendor the query meets "Maker", then the number 5, then an object without Manufacturer;
// neither of the later two may replace "Maker".
TEST(Sysinfo, LastObjectWinsAndOnlyTextCounts) {
  json wmi = {
      {"namespaces",
       {{"ROOT\\CIMV2",
         {{"Win32_BIOS",
           json::array({{{"SMBIOSBIOSVersion", "first"}}, {{"SMBIOSBIOSVersion", "second"}}})},
          {"Win32_ComputerSystem",
           json::array({{{"Manufacturer", "Maker"}}, {{"Manufacturer", 5}}, {{"Other", "x"}}})},
          {"Win32_ComputerSystemProduct", json::array()}}}}}};
  simhost::TempMachine m(machine_with({{"wmi", wmi}}));
  std::string out;
  EXPECT_EQ(get_sysinfo(out, "bios_version"), 0);
  EXPECT_EQ(out, "second");
  EXPECT_EQ(get_sysinfo(out, "sys_vendor"), 0);
  EXPECT_EQ(out, "Maker");
  // The stale text proves that the output is emptied even when the query succeeds with no objects.
  out = "stale";
  EXPECT_EQ(get_sysinfo(out, "product_version"), 0);  // no objects: nothing read
  EXPECT_EQ(out, "");
}

// A failing step gives -1 with its text, and COM is left uninitialised on the thread.
TEST(Sysinfo, StepFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CoInitializeEx", "Failed to initialize COM library. Error code = 0x80010106"},
      {"CoInitializeSecurity", "Failed to initialize security. Error code = 0x80010106"},
      {"CoCreateInstance", "Failed to create IWbemLocator object. Error code = 0x80010106"},
      {"ConnectServer", "Could not connect. Error code = 0x80010106"},
      {"CoSetProxyBlanket", "Could not set proxy blanket. Error code = 0x80010106"},
      {"ExecQuery", "Query for operating system name failed.. Error code = 0x80010106"},
  };
  // A new machine per step keeps the forced failure and the journal of one step out of the next.
  for (const auto& [step, text] : cases) {
    simhost::TempMachine m(
        machine_with({{"wmi",
                       {{"namespaces", {{"ROOT\\CIMV2", {{"Win32_BIOS", json::array()}}}}},
                        {"steps", {{step, "0x80010106"}}}}}}));
    testing::LogCapture log;
    std::string out;
    EXPECT_EQ(get_sysinfo(out, "bios_version"), -1) << step;
    EXPECT_TRUE(log.has("[error] " + text)) << log.text();
    EXPECT_TRUE(log.has("[error] Failed to get sysinfo bios_version error: ")) << step;
    auto lines = simhost::Machine::current()->journal().read_all();
    // Stays -1 if no CoUninitialize was journalled; otherwise the last call's depth remains, and 0
    // means every initialisation was balanced.
    int depth = -1;
    for (const auto& l : lines)
      if (l["call"] == "wmi.CoUninitialize") depth = l["result"]["depth"];
    // A failed CoInitializeEx leaves nothing to balance, so no depth is expected for it.
    if (step != "CoInitializeEx") {
      EXPECT_EQ(depth, 0) << step;
    }
  }
}

// The fault hits only the first connection. The second call succeeding shows that the failed one
// left nothing behind that blocks a retry on the same thread.
TEST(Sysinfo, TransientFaultThenSuccess) {
  simhost::TempMachine m(machine_with(
      {{"faults", json::array({{{"point", "wmi.ConnectServer"}, {"hresult", "0x8004100e"}}})}}));
  std::string out;
  EXPECT_EQ(get_sysinfo(out, "sys_vendor"), -1);
  EXPECT_EQ(get_sysinfo(out, "sys_vendor"), 0);
  EXPECT_EQ(out, "Simhost");
}

}  // namespace
}  // namespace zolva
