// Driver switches of one controller through the simulated SetupAPI, seen from another process.
#include "zolvaserver/platform/nvme_bind.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "simhost/machine/devices.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "zolvaserver/platform/nvme_discovery.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {
namespace {

using nlohmann::json;

// Two controllers of 256 MiB each. `from` is set only for a non-empty description, so the plain
// call leaves the simulator's default in place.
simhost::InitOptions options(json from = json::object()) {
  simhost::InitOptions o;
  o.nvme_count = 2;
  o.nvme_size = 256ull << 20;
  o.nvme_given = true;
  if (!from.empty()) o.from = from;
  return o;
}

// The binding of controller `index` as a fresh process reads it from state.json.
std::string binding_seen_by_other_process(const std::string& root, uint32_t index) {
  // The child opens the machine from its root directory and sends the binding name back through a
  // pipe, which proves that the switch reached the stored state and not just this process's
  // memory.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string b;
    // An exception must not unwind into the child's copy of the test runner. It becomes the text
    // "error", which matches no binding name the tests expect.
    try {
      auto m = simhost::Machine::open(root);
      b = simhost::binding_name(simhost::list_nvme_controllers(*m).at(index).binding);
    } catch (...) {
      b = "error";
    }
    ssize_t n = write(fds[1], b.data(), b.size());
    // _exit skips the destructors and exit handlers inherited from the parent, such as that of the
    // TempMachine still on its stack.
    _exit(n < 0 ? 1 : 0);
  }
  // With the parent's write end closed, a child that dies early gives end of file and an empty
  // result; otherwise the read would wait forever.
  close(fds[1]);
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Needs a current machine, so a TempMachine has to be alive; at() throws for an index past the
// last controller.
std::u16string storport(uint32_t index) {
  auto c = simhost::list_nvme_controllers(*simhost::Machine::current()).at(index);
  return utf8_to_wide(c.storport_path.c_str(), w32::CP_UTF8);
}

TEST(NvmeBind, BindAndUnbindRoundTripIsSeenByAnotherProcess) {
  simhost::TempMachine m(options());
  testing::LogCapture log;
  // Checked before the bind, so that the missing disk afterwards is known to come from the switch.
  ASSERT_TRUE(simhost::find_disk_by_id(*simhost::Machine::current(), "nvme:nvme0"));
  ASSERT_EQ(set_nvme_driver(storport(0), true), 0) << log.text();
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 0), "product");
  // The neighbour has to stay on the inbox driver: the switch acts on the one path it was given.
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 1), "inbox");
  EXPECT_FALSE(simhost::find_disk_by_id(*simhost::Machine::current(), "nvme:nvme0"));
  EXPECT_TRUE(log.has("Set driver to Zolva NVMe Controller")) << log.text();
  EXPECT_TRUE(log.has("Setting driver done"));

  // A repeated bind gives 0 and is recognised by its log line.
  ASSERT_EQ(set_nvme_driver(storport(0), true), 0);
  EXPECT_TRUE(log.has("Driver already binded"));

  ASSERT_EQ(set_nvme_driver(storport(0), false), 0) << log.text();
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 0), "inbox");
  EXPECT_TRUE(simhost::find_disk_by_id(*simhost::Machine::current(), "nvme:nvme0"));
}

TEST(NvmeBind, BindWithoutTheProductDriverFails) {
  // The simulated controller offers no compatible product driver, so the bind has to fail and
  // leave the inbox binding.
  json host = {{"nvme", json::array({{{"name", "nvme0"}, {"product_driver_compatible", false}}})}};
  simhost::TempMachine m(options(host));
  testing::LogCapture log;
  EXPECT_LT(set_nvme_driver(storport(0), true), 0);
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 0), "inbox");
  EXPECT_TRUE(log.has("Setting driver failed")) << log.text();
}

TEST(NvmeBind, RestartNeedIsOnlyLogged) {
  simhost::TempMachine m(options(json{{"devices", {{"install_needs_reboot", true}}}}));
  testing::LogCapture log;
  // The restart request changes neither the result, 0, nor the new binding; it shows up as an info
  // line.
  EXPECT_EQ(set_nvme_driver(storport(1), true), 0);
  EXPECT_TRUE(log.has("[info] Please reboot to finish!!!")) << log.text();
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 1), "product");
}

TEST(NvmeBind, FailedInstallLeavesTheDriver) {
  simhost::TempMachine m(options());
  // The injected error 5 is Windows' access denied, yet the bind gives -22: an install failure is
  // reported as one fixed number, with the cause left to the log.
  simhost::Fault f;
  f.point = "DiInstallDevice";
  f.error = 5;
  simhost::add_fault(simhost::Machine::current()->state(), f);
  testing::LogCapture log;
  EXPECT_EQ(set_nvme_driver(storport(0), true), -22);
  EXPECT_TRUE(log.has("DiInstallDevice failed: ")) << log.text();
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 0), "inbox");
  // A path that names no device gives -2, which tells it apart from the failed install above.
  EXPECT_EQ(set_nvme_driver(u"\\\\?\\no#such#path", true), -2);
}

// Reads the NQN with the same function the bind lookup uses, so both sides of the comparison are
// built alike.
std::string nqn_of(uint32_t index) {
  auto c = simhost::list_nvme_controllers(*simhost::Machine::current()).at(index);
  std::string nqn, model, serial, firmware, transport;
  uint64_t size = 0;
  EXPECT_EQ(zolva_os_nvme_get_info(c.storport_path, nqn, model, serial, firmware, size, transport),
            0);
  return nqn;
}

// The journal covers the machine's whole life, so the counts in a test add up: 4 after one bind, 8
// after the unbind that follows.
std::vector<std::string> commands_run() {
  std::vector<std::string> out;
  for (auto& l : simhost::Machine::current()->journal().read_all())
    if (l["call"] == "system") out.push_back(l["args"]["command"]);
  return out;
}

TEST(NvmeBind, BindByNqnRunsTheCommandsAroundTheSwitch) {
  simhost::TempMachine m(options());
  const std::string nqn = nqn_of(0);
  testing::LogCapture log;
  ASSERT_EQ(zolva_os_nvme_bind(nqn), 0) << log.text();
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 0), "product");
  const std::vector<std::string> want = {
      "diskperf.exe -N >nul 2>&1", "taskkill /F /IM taskmgr* >nul 2>&1",
      "taskkill /F /IM wmiapsrv* >nul 2>&1", "diskperf.exe -Y >nul 2>&1"};
  // Compares the order as well: -N has to come first and -Y last.
  EXPECT_EQ(commands_run(), want);
  // Already bound: found by the second lookup, no command.
  ASSERT_EQ(zolva_os_nvme_bind(nqn), 0);
  EXPECT_TRUE(log.has("nqn " + nqn + " binded to zolva"));
  EXPECT_EQ(commands_run().size(), 4u);
  // Unknown NQN: -2, no command.
  EXPECT_EQ(zolva_os_nvme_bind("nqn.none:x"), -2);
  EXPECT_TRUE(log.has("[error] Failed to get devpath of nqn nqn.none:x"));
  EXPECT_EQ(commands_run().size(), 4u);
  ASSERT_EQ(zolva_os_nvme_unbind(nqn), 0) << log.text();
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 0), "inbox");
  EXPECT_EQ(commands_run().size(), 8u);
  // The controller is back on the inbox driver, and unbind searches bound controllers only.
  EXPECT_EQ(zolva_os_nvme_unbind(nqn), -2);
}

TEST(NvmeBind, StartReleasesUnconfiguredControllers) {
  simhost::InitOptions o = options();
  o.nvme_count = 4;
  simhost::TempMachine m(o);
  const std::string a = nqn_of(0), b = nqn_of(1), c = nqn_of(2), d = nqn_of(3);
  // d stays on the inbox driver although the list below names it, while b is bound but not named.
  // So one call shows a release, two keeps, and that being listed does not bind.
  for (const auto& n : {a, b, c}) ASSERT_EQ(zolva_os_nvme_bind(n), 0);
  EXPECT_EQ(zolva_os_nvme_bind_list({a, c, d}), 0);
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 0), "product");
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 1), "inbox");
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 2), "product");
  EXPECT_EQ(binding_seen_by_other_process(m.root(), 3), "inbox") << "configured but inbox stays";
}

// Case and folder do not count and both slashes separate, but the whole file name must match: a
// .bak ending or an empty path is not the inbox driver.
TEST(NvmeBind, InboxInfIsKnownByItsBareName) {
  struct Case {
    const char* path;
    bool inbox;
  } cases[] = {{"C:\\Windows\\INF\\stornvme.inf", true},
               {"D:\\WINNT\\inf\\StorNVMe.INF", true},
               {"stornvme.inf", true},
               {"C:/Windows/INF/stornvme.inf", true},
               {"C:\\Windows\\INF\\oem7.inf", false},
               {"C:\\Windows\\INF\\stornvme.inf.bak", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(inf_is_inbox(c.path), c.inbox) << c.path;
}

}  // namespace
}  // namespace zolva
