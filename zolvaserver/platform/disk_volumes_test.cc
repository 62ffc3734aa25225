// Volumes, disk attributes and raw disk access against a simulated machine.
#include "zolvaserver/platform/disk_volumes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "simhost/machine/devices.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/init.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "w32/files.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva {
namespace {

using nlohmann::json;

// The machine: OS disk (C:), scsi0 with two volumes, scsi1 with none.
simhost::InitOptions opts() {
  // With no NVMe disks the drive numbers are fixed: 0 is the OS disk, 1 is scsi0 and 2 is scsi1.
  // The second volume on scsi0 starts at 4 MiB, halfway through its 8 MiB.
  simhost::InitOptions o;
  o.nvme_count = 0;
  o.scsi_count = 2;
  o.scsi_size = 8 << 20;
  o.from = json{
      {"volumes",
       {{{"guid", "{00000000-0000-0000-0000-000000000001}"}, {"disk", "os"}, {"mount", "C:\\"}},
        {{"guid", "{00000000-0000-0000-0000-000000000002}"}, {"disk", "scsi:scsi0"}},
        {{"guid", "{00000000-0000-0000-0000-000000000003}"},
         {"disk", "scsi:scsi0"},
         {"offset", 4 << 20}}}}};
  return o;
}

// Returns the control codes in call order since the machine was made, so a test that wants one
// call's share must take the tail or a difference.
std::vector<std::string> controls(const simhost::Machine& m) {
  std::vector<std::string> out;
  for (const auto& l : m.journal().read_all())
    if (l.value("call", "") == "DeviceIoControl") out.push_back(l["args"].value("code", ""));
  return out;
}

TEST(DiskVolumes, HasVolume) {
  simhost::TempMachine tm(opts());
  EXPECT_EQ(disk_has_volume("\\\\.\\PHYSICALDRIVE0"), 1);
  EXPECT_EQ(disk_has_volume("\\\\.\\PHYSICALDRIVE1"), 1);
  EXPECT_EQ(disk_has_volume("\\\\.\\PHYSICALDRIVE2"), 0);
  EXPECT_EQ(disk_has_volume("\\\\.\\PHYSICALDRIVE7"), 1);  // unknown state counts as busy
}

TEST(DiskVolumes, OfflineLocksBothVolumesFirstAndLastsUntilReboot) {
  simhost::TempMachine tm(opts());
  auto m = simhost::Machine::open(tm.root());
  ASSERT_EQ(set_disk_offline("\\\\.\\PHYSICALDRIVE1", true), 0);
  auto c = controls(*m);
  // Disk number, the volume walk (extents of 3 volumes), then lock+dismount x2, the two
  // attributes, unlock x2.
  std::vector<std::string> tail(c.end() - 8, c.end());
  // Each volume is dismounted right after its own lock, and both locks are still held during the
  // two attribute changes.
  EXPECT_EQ(tail, (std::vector<std::string>{"0x90018", "0x90020", "0x90018", "0x90020", "0x7c0f4",
                                            "0x7c0f4", "0x9001c", "0x9001c"}));
  auto d = simhost::find_disk_by_id(*m, "scsi:scsi0");
  EXPECT_TRUE(d->offline);
  EXPECT_TRUE(d->readonly);
  uint8_t buf[512] = {};
  // An offline disk can still be opened, so the failure comes from the transfer (-5) and not from
  // the open (-13).
  EXPECT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE1", buf, 0, sizeof(buf), true), -5);
  simhost::reboot_machine(tm.root());
  d = simhost::find_disk_by_id(*m, "scsi:scsi0");
  EXPECT_FALSE(d->offline);
  EXPECT_FALSE(d->readonly);

  // Without volumes: only the two attributes.
  const size_t before = controls(*m).size();
  ASSERT_EQ(set_disk_offline("\\\\.\\PHYSICALDRIVE2", true), 0);
  c = controls(*m);
  std::vector<std::string> added(c.begin() + before, c.end());
  EXPECT_EQ(std::count(added.begin(), added.end(), "0x90018"), 0);
  EXPECT_EQ(std::count(added.begin(), added.end(), "0x7c0f4"), 2);
  ASSERT_EQ(set_disk_offline("\\\\.\\PHYSICALDRIVE2", false), 0);
  EXPECT_FALSE(simhost::find_disk_by_id(*m, "scsi:scsi1")->offline);
  EXPECT_EQ(set_disk_offline("\\\\.\\PHYSICALDRIVE9", true), -11);
}

TEST(DiskVolumes, WriteToAnOfflineDiskIsWriteProtected) {
  simhost::TempMachine tm(opts());
  auto m = simhost::Machine::open(tm.root());
  // Sets the attribute in the machine's state directly. Going through set_disk_offline would add
  // the read-only bit, and the write error could then come from that.
  m->state().update([](nlohmann::json& s) { s["disk_attributes"]["scsi:scsi1"] = 1; });  // offline
  w32::HANDLE h = w32::CreateFileA("\\\\.\\PHYSICALDRIVE2", w32::GENERIC_READ | w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, w32::INVALID_HANDLE_VALUE);
  uint8_t buf[512] = {};
  w32::DWORD n = 0;
  EXPECT_FALSE(w32::WriteFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_WRITE_PROTECT);
  // The same disk answers a read with another error than a write, so callers cannot expect one
  // code for an offline disk.
  EXPECT_FALSE(w32::ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_NOT_READY);
  w32::CloseHandle(h);
}

TEST(DiskVolumes, FiveLockAttemptsThenDismount) {
  simhost::TempMachine tm(opts());
  auto m = simhost::Machine::open(tm.root());
  simhost::Fault f;
  f.point = "ioctl.0x90018";
  f.error = 5;
  // Equal to the number of lock attempts, so all of them fail for one volume and the next lock
  // would succeed.
  f.count = 5;
  simhost::add_fault(m->state(), f);
  testing::LogCapture log;
  // Must use up none of the five faults; otherwise the call for the OS disk would gain its lock
  // early and log no warning.
  ASSERT_EQ(set_disk_readonly("\\\\.\\PHYSICALDRIVE2", true), 0);  // no volumes: nothing locked
  ASSERT_EQ(set_disk_readonly("\\\\.\\PHYSICALDRIVE0", true), 0);
  auto c = controls(*m);
  EXPECT_EQ(std::count(c.begin(), c.end(), "0x90018"), 5);
  EXPECT_EQ(std::count(c.begin(), c.end(), "0x90020"), 1);
  const std::string text = log.text();
  const std::string warn = "lock volume failed. last error = 0x00000005";
  ASSERT_NE(text.find(warn), std::string::npos);
  // Searching again just past the first match proves that the warning is logged once and not once
  // for each attempt.
  EXPECT_EQ(text.find(warn, text.find(warn) + 1), std::string::npos);
  EXPECT_TRUE(simhost::find_disk_by_id(*m, "os")->readonly);
  uint8_t buf[4096] = {1};
  // A full 4096 bytes, so the buffer is passed on directly. The read-only disk opens but refuses
  // the write.
  EXPECT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE0", buf, 4096, sizeof(buf), false), -5);
  // The faults are used up by now, so this time the lock succeeds.
  ASSERT_EQ(set_disk_readonly("\\\\.\\PHYSICALDRIVE0", false), 0);
  EXPECT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE0", buf, 4096, sizeof(buf), false), 0);
}

TEST(DiskVolumes, ShortTransfersBounceThrough4096Bytes) {
  simhost::TempMachine tm(opts());
  auto m = simhost::Machine::open(tm.root());
  // Fills the block with nonzero bytes first; without that, zeros after the short write could
  // simply be what the disk held before.
  std::vector<uint8_t> junk(4096, 0xEE);
  ASSERT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE2", junk.data(), 8192, junk.size(), false), 0);
  uint8_t data[512];
  std::memset(data, 0x5A, sizeof(data));
  ASSERT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE2", data, 8192, sizeof(data), false), 0);
  nlohmann::json last;
  for (const auto& l : m->journal().read_all())
    if (l.value("call", "") == "disk.write") last = l;
  EXPECT_EQ(last["args"]["length"], 4096);
  EXPECT_EQ(last["args"]["offset"], 8192);
  // Starts as ones, so the zeros checked below must have come from the disk.
  std::vector<uint8_t> back(4096, 1);
  ASSERT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE2", back.data(), 8192, back.size(), true), 0);
  EXPECT_EQ(back[0], 0x5A);
  EXPECT_EQ(back[511], 0x5A);
  EXPECT_EQ(back[512], 0);  // the rest of the 4096 bytes is zero
  EXPECT_EQ(back[4095], 0);
  uint8_t small[100];
  std::memset(small, 7, sizeof(small));
  // A read of 100 bytes into a buffer of 100: the other 3996 bytes read must stay in the
  // function's own buffer.
  ASSERT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE2", small, 8192, sizeof(small), true), 0);
  EXPECT_EQ(small[0], 0x5A);
  EXPECT_EQ(small[99], 0x5A);
  // Offset 0: no seek (any other offset seeks once), and a read past the end fails.
  auto seeks = [&] {
    size_t n = 0;
    for (const auto& l : m->journal().read_all()) n += l.value("call", "") == "SetFilePointer";
    return n;
  };
  const size_t seeks_before = seeks();
  ASSERT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE2", small, 0, sizeof(small), true), 0);
  EXPECT_EQ(seeks(), seeks_before);
  ASSERT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE2", small, 4096, sizeof(small), true), 0);
  EXPECT_EQ(seeks(), seeks_before + 1);
  testing::LogCapture log;
  // 8 << 20 is 8388608, the size of the disk, so the first byte asked for lies just past its end.
  // The seek there succeeds and the read fails, and the message gives the 4096 bytes attempted,
  // not the 100 requested.
  EXPECT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE2", small, 8 << 20, sizeof(small), true), -5);
  EXPECT_TRUE(log.has("Failed to read offset(8388608)-(4096)bytes => "));
  // A missing disk gives -13 here, while set_disk_offline answers -11 for the same failed open.
  EXPECT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE42", small, 0, sizeof(small), true), -13);
}

}  // namespace
}  // namespace zolva
