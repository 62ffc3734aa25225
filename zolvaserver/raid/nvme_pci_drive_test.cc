// NVMe PCI drives on simulated controllers bound to the simulated kernel driver.
#include "zolvaserver/raid/nvme_pci_drive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "simhost/machine/devices.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/settings.h"
#include "w32/w32.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/log_capture.h"
#include "zolvaserver/raid/testing/raid_test_machine.h"

namespace zolva {
namespace {

// The result is borrowed: it is null for a drive of another class and stays valid only as long as
// some shared_ptr keeps the drive alive.
NVMePCIDrive* as_nvme(const std::shared_ptr<ZolvaPhysicalDrive>& pd) {
  return dynamic_cast<NVMePCIDrive*>(pd.get());
}

TEST(NvmePciDrive, InitialisesFromTheDriverQuery) {
  testing::RaidTestMachine m;
  auto pd = m.make_drive(m.nvme_config(0, 1));
  auto* nvme = as_nvme(pd);
  ASSERT_NE(nvme, nullptr);
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  // A fatal check, because the instance indexes the array of 4-byte states in the IPC page further
  // down; -1 would read the four bytes before that array.
  ASSERT_GE(pd->instance, 0);
  // The driver reports the namespace less 64 MiB.
  EXPECT_EQ(pd->nr_sects, ((256ull - 64) << 20) / 512);
  EXPECT_EQ(pd->nrq, 16u);
  EXPECT_EQ(pd->qlen, 10u);
  // Blocks are 4096 bytes (1 << 12), yet nr_sects counts 512-byte sectors: 192 MiB is 393216 of
  // them.
  EXPECT_EQ(pd->lba_shift, 12u);
  EXPECT_EQ(pd->timeout_ms, 30000u);
  EXPECT_EQ(pd->get_nsid(), 1u);
  EXPECT_FALSE(pd->devpath.empty());
  EXPECT_NE(pd->slot_addr, kPdNoSlotAddr);
  EXPECT_TRUE(pd->smart.valid);
  // The simulated SMART log holds kelvin and the record Celsius, so 310 becomes 37.
  EXPECT_EQ(pd->smart.temperature, 310 - 273);
  EXPECT_EQ(pd->get_db_stride(), 4u);
  EXPECT_EQ(m.ipc_page.load<uint32_t>(ipc::kPdState + 4 * static_cast<size_t>(pd->instance)),
            uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  EXPECT_GE(pd->numa_node(), 0);
  EXPECT_EQ(pd->hot_plugged(), -103);  // already there: nothing changes
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
}

TEST(NvmePciDrive, RestrictionAndQueueLengthLimits) {
  testing::RaidMachineOptions o;
  o.nvme_count = 1;
  o.scsi_count = 0;
  // The usable length is one less than the driver's queue length: 16 entries there are expected as
  // 15 on the drive.
  o.host_json = {{"kdriver", {{"qlen", 16}}}};
  testing::RaidTestMachine m(o);
  auto c = m.nvme_config(0, 0);
  // 1001 sectors do not fill whole 4096-byte blocks of 8 sectors; 125 blocks do, which is the 1000
  // expected below.
  c.set_restricted_nr_sects(1001);
  auto pd = m.make_drive(c);
  EXPECT_EQ(pd->qlen, 15u);
  EXPECT_EQ(pd->nr_sects, 1000u);
}

TEST(NvmePciDrive, RefusedByTooShortQueuesAndUnbound) {
  testing::RaidMachineOptions o;
  o.nvme_count = 1;
  o.scsi_count = 0;
  o.host_json = {{"kdriver", {{"qlen", 7}}}};
  testing::RaidTestMachine m(o);
  // Capturing starts before make_drive because the refusal is logged while the drive is being
  // constructed.
  LogCapture log;
  auto pd = m.make_drive(m.nvme_config(0, 0));
  // A refused drive is still an object; the refusal shows in its state and in the log, not as a
  // null pointer.
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_TRUE(log.contains(fmt::format("nvme {} has too small queue len: 7", m.nvme_nqn(0))));
  // The controller went back to the inbox driver.
  auto ctrls = simhost::list_nvme_controllers(*simhost::Machine::current());
  ASSERT_EQ(ctrls.size(), 1u);
  EXPECT_EQ(ctrls[0].binding, simhost::NvmeBinding::kInbox);
}

TEST(NvmePciDrive, HotRemovalAndArrivalUpdateTheState) {
  testing::RaidTestMachine m;
  auto pd = m.make_drive(m.nvme_config(3, 0));
  // Kept aside because removal sets pd->instance to -1, while the IPC page must show the missing
  // state in the slot the drive had. The same number is expected again after its return.
  const int32_t inst = pd->instance;
  ASSERT_GE(inst, 0);
  EXPECT_EQ(pd->hot_removed(), 0);
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_EQ(pd->instance, -1);
  EXPECT_EQ(m.ipc_page.load<uint32_t>(ipc::kPdState + 4 * static_cast<size_t>(inst)),
            uint32_t{zvapi::PDS_MISSING});
  LogCapture log;
  // A second removal changes nothing and returns -103, just as hot_plugged does for a drive that
  // is present.
  EXPECT_EQ(pd->hot_removed(), -103);
  EXPECT_TRUE(log.contains("PD3 hotremoved in missing state missing"));
  EXPECT_EQ(pd->hot_plugged(), 0);
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  EXPECT_EQ(pd->instance, inst);
  EXPECT_TRUE(log.contains("PD3 hotplugged, state unconfigured good"));
}

// A SMART read that has hung for more than a minute makes the drive count as removed at the
// worker's next check; a slow one under a minute does not.
TEST(NvmePciDrive, SmartReadHangingOverAMinuteRemovesTheDrive) {
  testing::RaidMachineOptions o;
  o.nvme_count = 1;
  o.scsi_count = 0;
  testing::RaidTestMachine m(o);
  // Ages in whole seconds on both sides of the one-minute limit, with a little room: if the clock
  // ticks before the check, 59 becomes 60, which is still not over a minute.
  for (const auto& [age, removed] :
       std::vector<std::pair<int64_t, bool>>{{59, false}, {62, true}}) {
    SCOPED_TRACE(age);
    auto pd = m.make_drive(m.nvme_config(0, 0));
    auto* nvme = as_nvme(pd);
    ASSERT_EQ(pd->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
    {
      // The lock has its own block so that it is released before check_smart runs on this same
      // thread.
      zolva::MutexLock g(nvme->smart_mutex);  // the SMART thread starts paused
      // Backdating the start on the steady clock stands for a hung read without waiting: now - 62
      // reads as a fetch begun 62 seconds ago.
      nvme->smart_fetch_started = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count() -
                                  age;
    }
    LogCapture log;
    EXPECT_EQ(pd->check_smart(), removed);
    EXPECT_EQ(log.contains("PD0: Failed to update S.M.A.R.T. (timedout)"), removed);
    EXPECT_EQ(pd->state,
              removed ? uint32_t{zvapi::PDS_MISSING} : uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
    // Declared after pd, so the mutex is released before the drive that owns it is destroyed at
    // the end of the pass. Setting 0 marks that no read is in progress.
    zolva::MutexLock g(nvme->smart_mutex);
    nvme->smart_fetch_started = 0;
  }
}

TEST(NvmePciDrive, RefusedForwardingIsLoggedWithTheSystemErrorNumber) {
  testing::RaidTestMachine m;
  auto c = m.nvme_config(0, 0);
  c.set_flags(zvapi::PDF_DBLFWD);
  auto pd = m.make_drive(c);
  // Without a drive group, setup_dblfwd stops at its group check ("incorrect DG id") and the
  // faulted ioctl would not be reached.
  pd->dg_id = 0;
  // The fault is tied to the forwarding ioctl by its code in upper-case hex and makes it fail with
  // error 31, the number the log line must end with.
  simhost::add_fault(
      simhost::Machine::current()->state(),
      simhost::Fault::from_json(
          {{"point", fmt::format("ioctl.0x{:X}", IOCTL_DBLFW_SETUP)}, {"error", 31}}, "f"));
  LogCapture log;
  pd->setup_dblfwd();
  EXPECT_TRUE(log.contains("error Failed to setup door bell forward for PD0: 31")) << log.text();
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_MISSING});
}

TEST(NvmePciDrive, DoorbellForwardingAndMapping) {
  testing::RaidTestMachine m;
  auto c = m.nvme_config(0, 0);
  // The flag asks for forwarding on this drive whatever the settings file says, hence
  // dblfwd_forced below.
  c.set_flags(zvapi::PDF_DBLFWD);
  auto fwd = m.make_drive(c);
  EXPECT_TRUE(fwd->dblfwd && fwd->dblfwd_forced);
  EXPECT_EQ(fwd->get_db_stride(), 4u);
  // A forwarded drive rings a page in the DMA space chosen by its instance, not the controller's
  // own doorbell page, so it has an address before setup_dblfwd is called.
  EXPECT_EQ(fwd->get_doorbell_addrs(),
            m.dma->pd_doorbell_page(static_cast<unsigned>(fwd->instance)));
  LogCapture log;
  fwd->setup_dblfwd();  // no drive group yet
  EXPECT_TRUE(log.contains("PD0 incorrect DG id: -1"));
  EXPECT_EQ(fwd->state, uint32_t{zvapi::PDS_MISSING});

  // Without forwarding the doorbell page of the controller is mapped into the GPU.
  auto own = m.make_drive(m.nvme_config(1, 1));
  EXPECT_FALSE(own->dblfwd);
  EXPECT_FALSE(own->get_doorbell_addrs().mapped());
  // For a drive without forwarding the same call needs no drive group: it maps the controller's
  // page, and get_doorbell_addrs reports nothing mapped until then.
  own->setup_dblfwd();
  const DoorbellMapping db = own->get_doorbell_addrs();
  EXPECT_TRUE(db.mapped());
  EXPECT_NE(db.device, 0u);
  own->setup_dblfwd();  // already mapped: unchanged
  EXPECT_EQ(own->get_doorbell_addrs(), db);
  own->clear_dblfwd();
  EXPECT_FALSE(own->get_doorbell_addrs().mapped());
  // The drive already reports no mapping at this point; the GPU's queue of unmaps is flushed while
  // the machine still exists.
  m.gpu->flush_unmap_queue();
}

// Without the drive's PD_DBLFWD flag, forwarding follows the settings file: all_auto_dblfwd on
// any processor, intel_auto_dblfwd only on a Xeon.
TEST(NvmePciDrive, DoorbellForwardingFollowsTheSettingsAndTheProcessor) {
  testing::RaidMachineOptions o;
  o.nvme_count = 1;
  o.scsi_count = 0;
  testing::RaidTestMachine m(o);
  const std::string conf = w32::native_path(get_server_conf_path());
  const std::string xeon = "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz";
  const std::string other = "AMD EPYC 7543 32-Core Processor";
  struct Case {
    std::string settings, brand;
    bool dblfwd;
  };
  const std::vector<Case> cases = {
      {"", xeon, false},
      {"[global]\nall_auto_dblfwd=true\n", other, true},
      {"[global]\nintel_auto_dblfwd=true\n", xeon, true},
      {"[global]\nintel_auto_dblfwd=true\n", other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + c.brand);
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // make_drive. Truncating keeps one case's lines out of the next, and the first case leaves an
    // empty file.
    std::ofstream(conf, std::ios::trunc) << c.settings;
    // The processor name too must be set before the drive is made, since forwarding is expected to
    // be settled once make_drive returns.
    simhost::set_machine_value(m.root(), "cpu.brand=" + c.brand);
    auto pd = m.make_drive(m.nvme_config(0, 0));
    EXPECT_EQ(pd->dblfwd, c.dblfwd);
    // Forwarding chosen by the settings is not marked as forced, even where dblfwd is true; the
    // drive flag is what sets that mark in DoorbellForwardingAndMapping.
    EXPECT_FALSE(pd->dblfwd_forced);
  }
}

// A key set for a drive that is not self-encrypting does not keep the drive from service.
TEST(NvmePciDrive, AKeyForADriveWithoutSecurityProtocolLeavesItInService) {
  testing::RaidMachineOptions o;
  o.nvme_count = 1;
  o.scsi_count = 0;
  testing::RaidTestMachine m(o);
  auto c = m.nvme_config(0, 0);
  // This machine's controller is given no opal entry, so the key has nothing to unlock. The
  // locking query goes unsupported, which must count as not locked rather than as a failed unlock.
  c.set_sed_key("pw");
  LogCapture log;
  auto pd = m.make_drive(c);
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD}) << log.text();
  EXPECT_FALSE(log.contains("SED unlock failed"));
  EXPECT_TRUE(log.contains("does not support the locking query; not locked"));
}

// A locked self-encrypting drive is unlocked with its key when it is set up; a wrong key leaves
// it missing.
TEST(NvmePciDrive, LockedSelfEncryptingDriveIsUnlockedWithItsKey) {
  for (const std::string key : {"pw", "not-the-password"}) {
    SCOPED_TRACE(key);
    testing::RaidMachineOptions o;
    // The stock controllers are switched off so that the one described in host_json, locked with
    // password "pw", is the only NVMe drive.
    o.nvme_count = 0;
    o.scsi_count = 0;
    o.host_json = {{"nvme",
                    {{{"name", "nvme0"},
                      {"size", 256ull << 20},
                      {"opal", {{"locked", true}, {"password", "pw"}}}}}}};
    testing::RaidTestMachine m(o);
    auto c = m.nvme_config(0, 0);
    c.set_sed_key(key);
    LogCapture log;
    auto pd = m.make_drive(c);
    const bool right = key == "pw";
    EXPECT_EQ(pd->state,
              right ? uint32_t{zvapi::PDS_UNCONFIGURED_GOOD} : uint32_t{zvapi::PDS_MISSING});
    EXPECT_EQ(log.contains("SED unlock failed"), !right);
    // With the wrong key the drive is missing, so there is no namespace to read.
    if (!right) continue;
    // Unlocked: the driver's internal reads of the namespace pass again.
    std::vector<unsigned char> buf(4096);
    InternalIoRequest r{};
    r.type = kInternalIoRead;
    r.buffer = reinterpret_cast<uint64_t>(buf.data());
    r.offset = 0;
    r.length = buf.size();
    EXPECT_EQ(pd->internal_io(r), 0);
  }
}

TEST(NvmePciDrive, ControlSlotsReachTheDriver) {
  testing::RaidTestMachine m;
  auto pd = m.make_drive(m.nvme_config(0, 0));
  EXPECT_EQ(pd->reset_pd(), 0);
  // The return value alone would not show that the request left the service; the journal of ioctls
  // does.
  EXPECT_FALSE(m.ioctls("IOCTL_PCI_NVME_RESET").empty());
  EXPECT_EQ(pd->disable_pd(), 0);
  EXPECT_FALSE(m.ioctls("IOCTL_PCI_NVME_CTRLER_DISABLE").empty());
  bool enabled = true;
  EXPECT_EQ(pd->get_vwc(enabled), 0);
  EXPECT_EQ(pd->set_vwc(false), 0);
  // Switching the cache off is also recorded in the drive's flags, and the query after it asks the
  // device itself for the new setting.
  EXPECT_TRUE(pd->flags & zvapi::PDF_VWC_OFF);
  EXPECT_EQ(pd->get_vwc(enabled), 0);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(pd->dealloc(), 0);

  // Internal I/O reaches the namespace image behind the usable size.
  std::vector<unsigned char> out(4096, 0xA5), in(4096, 0);
  InternalIoRequest w{};
  w.type = kInternalIoWrite;
  w.buffer = reinterpret_cast<uint64_t>(out.data());
  // nr_sects * 512 is the first byte after the usable size, inside the 64 MiB the driver holds
  // back from the namespace.
  w.offset = pd->nr_sects * 512;
  w.length = out.size();
  EXPECT_EQ(pd->internal_io(w), 0);
  // Copies offset and length from the write, so only the direction and the buffer differ; the
  // zeroed buffer can equal the 0xA5 one only if the data made the round trip.
  InternalIoRequest r = w;
  r.type = kInternalIoRead;
  r.buffer = reinterpret_cast<uint64_t>(in.data());
  EXPECT_EQ(pd->internal_io(r), 0);
  EXPECT_EQ(in, out);

  // SMART checks: only for states with metadata.
  EXPECT_FALSE(pd->check_smart());
  pd->set_marker(zvapi::PDM_OFFLINE);
  EXPECT_FALSE(pd->check_smart());
  EXPECT_EQ(pd->numa_node(), -1);
}

// The NUMA node is asked at every call: a device that cannot be opened any more gives -1 and the
// "Failed to CreateFile" line, not the node an earlier call found.
TEST(NvmePciDrive, NumaNodeIsAskedAtEveryCall) {
  testing::RaidTestMachine m;  // two controllers: nvme0 on node 0, nvme1 on node 1
  auto pd0 = m.make_drive(m.nvme_config(0, 0));
  auto pd1 = m.make_drive(m.nvme_config(1, 1));
  // Counts the journalled opens of exactly this path, which shows whether a call went to the
  // device or answered from memory.
  auto opens_of = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& line : m.journal("CreateFileW"))
      if (line["args"].value("path", "") == path) ++n;
    return n;
  };
  const std::string path0 = pd0->devpath, path1 = pd1->devpath;
  // The counts and the fault below are told apart by path, so equal paths would mix the two
  // drives.
  ASSERT_NE(path0, path1);
  EXPECT_EQ(pd1->numa_node(), 1);
  // Taken as a baseline after the first query; the second must push the count higher even though
  // the node is the same.
  const size_t asked = opens_of(path1);
  EXPECT_GE(asked, 1u);
  EXPECT_EQ(pd1->numa_node(), 1);
  EXPECT_GT(opens_of(path1), asked);

  // The match limits the fault to pd1's path. It is used up by one open, so the query after it
  // finds node 1 again.
  simhost::add_fault(
      simhost::Machine::current()->state(),
      simhost::Fault::from_json({{"point", "CreateFileW"}, {"match", path1}, {"error", 2}}, "f"));
  {
    LogCapture log;
    EXPECT_EQ(pd1->numa_node(), -1);
    EXPECT_TRUE(log.contains("error Failed to CreateFile " + path1 + ": 2")) << log.text();
  }
  EXPECT_EQ(pd1->numa_node(), 1);  // the fault was given once

  // The node follows the current devpath: with nvme0's path, pd1 answers 0 instead of its earlier
  // 1.
  pd1->devpath = path0;  // another device
  EXPECT_EQ(pd1->numa_node(), 0);
  // Well formed as a device path, but no simulated device has it, so the open fails.
  pd1->devpath = "\\\\?\\pci#ven_ffff&dev_ffff#none#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  EXPECT_EQ(pd1->numa_node(), -1);
}

}  // namespace
}  // namespace zolva
