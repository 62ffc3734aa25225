/*
 * Runs the storage-device functions against temporary machines and checks both the views they
 * return and the events they post. Each machine test fills an InitOptions, builds a TempMachine
 * from it and opens that root, so no state passes from one test to the next. Changes go through
 * the public calls, a direct edit of state.json, a child process or the backing file itself, and
 * the views are then read again to see that they follow. The last test needs no machine and only
 * feeds bad configurations to the parser.
 */
#include "simhost/machine/devices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "simhost/machine/machine.h"
#include "simhost/machine/notify_bus.h"
#include "simhost/machine/temp_machine.h"

namespace simhost {
namespace {

std::string upper_copy(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Numbers follow the order in which storage is created: the OS disk takes 0, the three
// controllers' disks 1 to 3 and the SCSI disk 4.
TEST(Devices, DefaultMachineHasControllersDisksAndNumbers) {
  InitOptions o;
  o.nvme_count = 3;
  o.scsi_count = 1;
  o.scsi_size = 1 << 20;
  TempMachine tm(o);
  auto m = Machine::open(tm.root());
  auto ctrls = list_nvme_controllers(*m);
  ASSERT_EQ(ctrls.size(), 3u);
  EXPECT_EQ(ctrls[1].config.pci.location_info(), "PCI bus 33, device 0, function 0");
  EXPECT_EQ(PciLocation({1, 59, 2, 3}).location_info(),
            "PCI Segment 1, bus 59, device 2, function 3");
  EXPECT_EQ(ctrls[0].driver_inf_path(), "stornvme.inf");
  auto disks = list_disks(*m);
  ASSERT_EQ(disks.size(), 5u);  // os, 3 nvme, 1 scsi
  // Holds only if the list is sorted by disk number and the numbers have no gaps.
  for (uint32_t i = 0; i < disks.size(); ++i) EXPECT_EQ(disks[i].number, i) << disks[i].id;
  EXPECT_EQ(disks[0].id, "os");
  // 22 is the length of the expected prefix once the doubled backslashes are read as single ones.
  EXPECT_EQ(disks[1].interface_path.substr(0, 22), "\\\\?\\scsi#disk&ven_nvme");
  // Image files are sparse.
  struct stat st;
  ASSERT_EQ(::stat(ctrls[0].image.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 16ull << 30);
  // st_blocks counts units of 512 bytes, so the 16 GiB image may occupy less than 32 KiB.
  EXPECT_LT(st.st_blocks, 64);
}

TEST(Devices, BindingMovesDiskNodeAndPostsEventsInOrder) {
  InitOptions o;
  o.nvme_count = 2;
  TempMachine tm(o);
  auto m = Machine::open(tm.root());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DeviceEvent> got;
  // Declared after the mutex, the condition variable and the vector its callback uses, so it is
  // destroyed before them.
  NotifyListener l(tm.root(), [&](const DeviceEvent& e) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back(e);
    cv.notify_all();
  });
  // Must be listening before the first binding change, or the removal checked as got[0] could be
  // missed.
  l.start();
  // Saved now because the disk cannot be looked up while its controller is on the product driver.
  const std::string path0 = find_disk_by_id(*m, "nvme:nvme0")->interface_path;
  set_nvme_binding(*m, 0, NvmeBinding::kProduct);
  EXPECT_FALSE(find_disk_by_id(*m, "nvme:nvme0"));
  EXPECT_EQ(list_nvme_controllers(*m)[0].instance, 0u);
  set_nvme_binding(*m, 1, NvmeBinding::kProduct);
  EXPECT_EQ(list_nvme_controllers(*m)[1].instance, 1u);
  auto vd = add_virtual_disk(*m, {"vd0", 1 << 20, "S1", {}, 0, "", ""});
  EXPECT_EQ(vd.number, 3u);  // the bound controllers keep their disks' numbers 1 and 2
  set_nvme_binding(*m, 0, NvmeBinding::kInbox);
  EXPECT_EQ(find_disk_by_id(*m, "nvme:nvme0")->interface_path, path0);
  post_custom_event(*m, "\\\\.\\ZolvaCtl", "{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}", {1, 0, 0, 0});
  std::unique_lock<std::mutex> lk(mu);
  // Five events are due: two removals for the controllers, the arrival of vd0, the arrival of
  // nvme0 and the custom one. The lock stays held afterwards, so the callback cannot grow the
  // vector during the checks.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return got.size() >= 5; }));
  EXPECT_EQ(got[0].kind, "removal");
  EXPECT_EQ(got[0].path, path0);
  EXPECT_EQ(got[2].kind, "arrival");
  EXPECT_EQ(got[2].path, vd.interface_path);
  EXPECT_EQ(got[3].kind, "arrival");
  EXPECT_EQ(got[4].kind, "custom");
  EXPECT_EQ(got[4].data, (std::vector<uint8_t>{1, 0, 0, 0}));
}

// The driver numbers its block and fake objects from the controllers' pool: a controller bound
// after them takes the lowest number none of them holds.
TEST(Devices, BindingTakesAnInstanceNoOtherDriverObjectHolds) {
  InitOptions o;
  o.nvme_count = 2;
  TempMachine tm(o);
  auto m = Machine::open(tm.root());
  m->state().update([](nlohmann::json& s) {
    // Ids 0 and 2 leave a gap at 1, so the first controller bound gets 1 and the second has to
    // skip 2 and take 3.
    s["kdriver_ids"] =
        nlohmann::json::array({{{"id", 0}, {"owner", "t"}}, {{"id", 2}, {"owner", "t"}}});
  });
  set_nvme_binding(*m, 0, NvmeBinding::kProduct);
  set_nvme_binding(*m, 1, NvmeBinding::kProduct);
  EXPECT_EQ(list_nvme_controllers(*m)[0].instance, 1u);
  EXPECT_EQ(list_nvme_controllers(*m)[1].instance, 3u);
  EXPECT_EQ(used_driver_instances(m->state().read()), (std::set<uint32_t>{0, 1, 2, 3}));
}

// The shared lists are built once per version of state.json and follow changes made by other
// processes.
TEST(Devices, SharedListsFollowOtherProcesses) {
  InitOptions o;
  o.nvme_count = 2;
  TempMachine tm(o);
  auto m = Machine::open(tm.root());
  auto ctrls = nvme_controllers(*m);
  auto disks = disk_nodes(*m);
  // Equal addresses show that the second call returned the cached list and did not build an equal
  // copy.
  EXPECT_EQ(nvme_controllers(*m).get(), ctrls.get());
  EXPECT_EQ(disk_nodes(*m).get(), disks.get());
  ASSERT_EQ(ctrls->size(), 2u);
  EXPECT_EQ(ctrls->at(0).binding, NvmeBinding::kInbox);
  // Device paths match whatever their case.
  EXPECT_EQ(find_nvme_controller_by_path(*m, upper_copy(ctrls->at(1).storport_path))->index, 1u);
  EXPECT_FALSE(find_nvme_controller_by_path(*m, "\\\\?\\pci#none"));

  // The child opens the machine for itself, so this process can learn of the change only through
  // the stored state.
  ASSERT_TRUE(
      run_in_child([&] { set_nvme_binding(*Machine::open(tm.root()), 0, NvmeBinding::kProduct); }));
  EXPECT_EQ(nvme_controllers(*m)->at(0).binding, NvmeBinding::kProduct);
  EXPECT_EQ(list_nvme_controllers(*m)[0].binding, NvmeBinding::kProduct);
  EXPECT_FALSE(find_disk_by_id(*m, "nvme:nvme0"));
  EXPECT_EQ(disk_nodes(*m)->size(), disks->size() - 1);
  // The lists taken before stay as they were.
  EXPECT_EQ(ctrls->at(0).binding, NvmeBinding::kInbox);

  set_write_cache(*m, 1, false);
  EXPECT_FALSE(nvme_controllers(*m)->at(1).write_cache);
}

TEST(Devices, DiskBackedByAFileOutsideTheMachine) {
  // A writable array, because mkdtemp puts the generated name in place of the X's.
  char dir[] = "/tmp/zolva_outside_XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string outside = dir, backing = outside + "/outside.img";
  {
    int fd = ::open(backing.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Deliberately not a multiple of 512: 4195004 bytes, of which the disk shows 4194816.
    ASSERT_EQ(::ftruncate(fd, (4 << 20) + 700), 0);
    ::close(fd);
  }
  InitOptions o;
  o.nvme_count = 0;
  o.scsi_count = 1;
  o.scsi_size = 1 << 20;
  o.scsi_backings = {backing};
  TempMachine tm(o);
  auto m = Machine::open(tm.root());
  auto d = find_disk_by_id(*m, "scsi:scsi1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->image, backing);
  EXPECT_EQ(d->size, (4u << 20) + 512);  // rounded down to 512
  struct stat st;
  ASSERT_EQ(::stat(backing.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (4 << 20) + 700);  // never resized
  EXPECT_EQ(find_disk_by_id(*m, "scsi:scsi0")->image, m->file("images/scsi0.img"));

  // Without its backing the disk is absent; it comes back with its number.
  const uint32_t number = d->number;
  // The rename leaves state.json untouched, so a disk view cached on the state version alone would
  // still show the disk. Its number stays recorded, which is why it returns with the same one.
  ASSERT_EQ(::rename(backing.c_str(), (backing + ".away").c_str()), 0);
  EXPECT_FALSE(find_disk_by_id(*m, "scsi:scsi1"));
  ASSERT_EQ(::rename((backing + ".away").c_str(), backing.c_str()), 0);
  EXPECT_EQ(find_disk_by_id(*m, "scsi:scsi1")->number, number);

  // A machine cannot be made over a backing that is missing, and the folder made for it goes
  // again (made here in the test's own folder, to see that).
  InitOptions bad = o;
  bad.scsi_backings = {outside + "/missing.img"};
  const char* tmpdir = std::getenv("TMPDIR");
  // Copied into a string, since the pointer from getenv may not survive the setenv below.
  const std::optional<std::string> saved =
      tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", dir, 1);
  EXPECT_THROW(TempMachine(bad, false), MachineError);
  if (saved)
    ::setenv("TMPDIR", saved->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(outside))
    left.push_back(e.path().filename().string());
  // The renamed backing is back in place and no machine folder is left beside it.
  EXPECT_EQ(left, std::vector<std::string>{"outside.img"});
  ::unlink(backing.c_str());
  ::rmdir(dir);
}

TEST(Devices, BadStorageMembersNameTheMember) {
  // Each case pairs a configuration with the member its error must name. An empty backing is an
  // error and does not count as having none, and a size given next to a backing is reported on the
  // size.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"nvme", {{{"size", 12345}}}}}, "nvme[0].size"},
      {{{"scsi", {{{"backing", "images/x.img"}}}}}, "scsi[0].backing"},
      {{{"scsi", {{{"backing", ""}}}}}, "scsi[0].backing"},
      {{{"scsi", {{{"backing", "/dev/loop0"}, {"size", 1 << 20}}}}}, "scsi[0].size"},
  };
  for (const auto& [h, member] : cases) {
    try {
      parse_storage_config(h);
      // Reached only when the parser accepts the bad configuration.
      ADD_FAILURE() << h.dump();
    } catch (const HostConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(member), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace simhost
