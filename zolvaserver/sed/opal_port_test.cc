// The Opal client over the driver handle, answered by the simulated drive.
#include "zolvaserver/sed/opal_port.h"

#include <gtest/gtest.h>

#include "simhost/machine/devices.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "w32/files.h"
#include "zolvaserver/sed/sed.h"

namespace zolva {
namespace {

using nlohmann::json;

// Runs query, refused unlock, unlock and query again against one simulated drive that starts
// locked. The order matters: the wrong password must leave the drive ready to accept the right
// one.
TEST(OpalPort, QueriesAndUnlocksThroughTheDriver) {
  simhost::InitOptions o;
  o.nvme_count = 1;
  o.nvme_size = 256ull << 20;
  o.nvme_given = true;
  o.from = json{
      {"nvme",
       json::array({{{"name", "nvme0"}, {"opal", {{"locked", true}, {"password", "secret"}}}}})},
      {"kdriver", {{"pending", true}}}};
  simhost::TempMachine m(o);
  simhost::set_nvme_binding(*simhost::Machine::current(), 0, simhost::NvmeBinding::kProduct);
  const uint32_t inst = simhost::list_nvme_controllers(*simhost::Machine::current()).at(0).instance;
  // The port passes an OVERLAPPED with each request, so the handle is opened for overlapped use.
  w32::HANDLE h = w32::CreateFileA("\\\\.\\ZolvaCtl", w32::GENERIC_READ | w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, w32::FILE_FLAG_OVERLAPPED, nullptr);
  auto port = make_opal_port(std::make_shared<ZolvaWinHandle>(h));
  ASSERT_TRUE(port->valid());
  bool locked = false;
  ASSERT_EQ(sed_query_locked(port, inst, locked), 0);
  EXPECT_TRUE(locked);
  EXPECT_LT(sed_unlock(port, inst, "wrong"), 0);
  ASSERT_EQ(sed_unlock(port, inst, "secret"), 0);
  ASSERT_EQ(sed_query_locked(port, inst, locked), 0);
  EXPECT_FALSE(locked);
  // Reads the simulated machine's own state, so the unlock is proved on the drive's side and not
  // just by the client's answer.
  EXPECT_EQ(simhost::Machine::current()->state().read()["opal_locked"]["nvme0"], false);
  // Both kinds of unusable handle, an invalid native value and a null pointer, must give a port
  // that exists but reports itself invalid.
  EXPECT_FALSE(
      make_opal_port(std::make_shared<ZolvaWinHandle>(w32::INVALID_HANDLE_VALUE))->valid());
  EXPECT_FALSE(make_opal_port(nullptr)->valid());
}

}  // namespace
}  // namespace zolva
