// Drive and driver events on a running service over a simulated machine: the kernel driver's
// notifications taking NVMe drives out and bringing them back, SCSI disks leaving and arriving,
// NVMe subsystems returning on the inbox driver (and controllers refused at set-up), and the
// first arrival of a new virtual drive's disk.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simhost/machine/devices.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/platform/nvme_bind.h"
#include "zolvaserver/service/testing/service_harness.h"
#include "zolvaserver/service/testing/service_test_peer.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {
namespace {

using namespace std::chrono_literals;
using testing::client_context;
using testing::LogWatch;
using testing::ServiceHarness;
using testing::ServiceHarnessOptions;
using testing::wait_for;

constexpr uint32_t kAdded = 0, kRemoved = 1, kReset = 2, kError = 3;
constexpr int64_t kHotPlugged = 10009, kHotRemoved = 10010;

class DeviceEventsTest : public ::testing::Test {
 protected:
  testing::ShortServiceKnobs knobs_{100ms};
};

// The hot-plug / hot-removal events recorded so far, as (code, pd_id text), oldest first.
std::vector<std::pair<int64_t, std::string>> pd_events(ZolvaServiceTestPeer& peer) {
  std::vector<EventRecord> rows;
  EXPECT_EQ(peer.event_db()->list_events(0, ~0ull >> 1, 0, rows), 0);
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& r : rows) {
    if (r.event_type != kHotPlugged && r.event_type != kHotRemoved) continue;
    auto k = r.event_keys.find("pd_id");
    out.emplace_back(r.event_type, k == r.event_keys.end() ? "?" : k->second);
  }
  return out;
}

simhost::NvmeBinding binding_of(unsigned index) {
  return simhost::list_nvme_controllers(*simhost::Machine::current()).at(index).binding;
}

// Journal lines of DeviceIoControl with `code` ("0x7c100") sent to `physical_path`.
// Control requests of `code` on the disk that the disk answered without an error.
size_t disk_ioctls(const std::string& code, const std::string& physical_path) {
  size_t n = 0;
  // The journal of a started service holds thousands of lines: only this code's are parsed.
  for (const auto& line :
       simhost::Machine::current()->journal().read_calls("DeviceIoControl", code)) {
    const auto& a = line["args"];
    if (a.value("code", "") == code && a.value("path", "") == physical_path &&
        line["result"].value("error", 1) == 0)
      ++n;
  }
  return n;
}

// NQN of NVMe controller i of a default simulated machine.
std::string sim_nqn(int i) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "SIMNVME%06d", i);
  return std::string("nqn.2024-01.org.simhost:nvme:") + serial;
}

// Drives made through the call (PD ids 0, 1, ... in order; they carry metadata), then, when
// `mirror`, a RAID1 group 0 of the first two.
void make_drives(ServiceHarness& h, const std::vector<std::string>& devices, bool mirror) {
  zvapi::PhysicalDriveCreateRequest pds;
  for (const auto& d : devices) pds.add_nvme_devs(d);
  zvapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(h.stub->PhysicalDriveCreate(client_context(60).get(), pds, &created).ok());
  for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  if (!mirror) return;
  zvapi::DriveGroupCreateRequest dg;
  dg.set_mode(zvapi::DGM_RAID1);
  dg.add_pd_ids(0);
  dg.add_pd_ids(1);
  zvapi::DriveGroupCreateReply reply;
  grpc::Status s = h.stub->DriveGroupCreate(client_context(60).get(), dg, &reply);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(reply.dg_id(), 0);
  // The worker takes up the end of the initialisation.
  ZolvaServiceTestPeer peer(*h.service);
  ASSERT_TRUE(wait_for([&] { return peer.dg_state(0) == zvapi::DGS_OPTIMAL; }, 60s));
}

// Shutdown releases service_mutex to join the worker; a device event that comes then finds the
// service stopping and does nothing (it would otherwise take the drive out, or start the VDs
// the stop has just taken offline).
TEST_F(DeviceEventsTest, EventsDuringShutdownAreRefused) {
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  testing::WorkerExitHold hold;
  ASSERT_EQ(h.service->Initialize(), 0);
  make_drives(h, {sim_nqn(0)}, false);
  LogWatch log;

  std::thread stop([&] { h.service->Shutdown(); });
  ASSERT_TRUE(hold.wait_reached(10s));
  h.service->handle_driver_event(kRemoved, sim_nqn(0));
  EXPECT_EQ(peer.pd_view(sim_nqn(0))->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  hold.release();
  stop.join();
  EXPECT_FALSE(log.contains("ZolvaService::handle_pd_removed"));
  EXPECT_FALSE(h.service->is_initialized());
}

TEST_F(DeviceEventsTest, DriverEventsTakeNvmeDrivesOutAndBringThemBack) {
  ServiceHarnessOptions o;
  o.nvme_count = 3;
  ServiceHarness h(o);
  ZolvaServiceTestPeer peer(*h.service);
  LogWatch log;

  // Nothing is done before the service is initialised.
  h.service->handle_driver_event(kRemoved, sim_nqn(0));
  h.service->handle_disk_added(
      "\\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_FALSE(log.contains("ZolvaService::handle_pd_removed"));

  ASSERT_EQ(h.service->Initialize(), 0);
  make_drives(h, {sim_nqn(0), sim_nqn(1)}, false);
  ASSERT_TRUE(peer.pd_view(sim_nqn(0)));
  EXPECT_EQ(peer.pd_view(sim_nqn(0))->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  const int32_t inst0 = peer.pd_view(sim_nqn(0))->instance;
  EXPECT_GE(inst0, 0);
  const uint64_t version = peer.ipc().requested_version();

  // Removal (the NQN arrives padded with blanks): missing, event 10010, no kick (no group).
  h.service->handle_driver_event(kRemoved, sim_nqn(0) + "   ");
  EXPECT_EQ(peer.pd_view(sim_nqn(0))->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_EQ(peer.pd_view(sim_nqn(0))->instance, -1);
  EXPECT_EQ(pd_events(peer), (std::vector<std::pair<int64_t, std::string>>{{kHotRemoved, "0"}}));
  EXPECT_EQ(peer.ipc().requested_version(), version);
  // Removal again: a warning and nothing else.
  h.service->handle_driver_event(kRemoved, sim_nqn(0));
  EXPECT_TRUE(log.contains("PD0: already missing"));
  EXPECT_EQ(pd_events(peer).size(), 1u);

  // Reset, error and unknown codes change nothing.
  h.service->handle_driver_event(kReset, sim_nqn(1));
  h.service->handle_driver_event(kError, sim_nqn(1));
  h.service->handle_driver_event(9, sim_nqn(1));
  EXPECT_TRUE(log.contains("ZolvaService::handle_pd_reset"));
  EXPECT_TRUE(log.contains("ZolvaService::handle_pd_error"));
  EXPECT_EQ(peer.pd_view(sim_nqn(1))->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  EXPECT_EQ(pd_events(peer).size(), 1u);

  // Arrival: the drive comes back on its old instance, event 10009.
  h.service->handle_driver_event(kAdded, sim_nqn(0));
  EXPECT_EQ(peer.pd_view(sim_nqn(0))->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  EXPECT_EQ(peer.pd_view(sim_nqn(0))->instance, inst0);
  EXPECT_EQ(pd_events(peer).back(), (std::pair<int64_t, std::string>{kHotPlugged, "0"}));
  // Arrival of a drive that is present: ignored.
  h.service->handle_driver_event(kAdded, sim_nqn(0));
  EXPECT_TRUE(log.contains("PD0: ignore hotplug event in state"));
  EXPECT_EQ(pd_events(peer).size(), 2u);
  EXPECT_EQ(peer.ipc().requested_version(), version);

  // Arrival of a controller no drive is made of: it goes back to the inbox driver.
  ASSERT_EQ(zolva_os_nvme_bind(sim_nqn(2)), 0);
  ASSERT_EQ(binding_of(2), simhost::NvmeBinding::kProduct);
  h.service->handle_driver_event(kAdded, sim_nqn(2));
  EXPECT_TRUE(log.contains("Got PD added event of unknown NVMe: " + sim_nqn(2)));
  EXPECT_EQ(binding_of(2), simhost::NvmeBinding::kInbox);

  // A managed controller seen again on the inbox driver is bound back to the product driver,
  // whose own arrival notification then brings the drive back.
  h.service->handle_driver_event(kRemoved, sim_nqn(1));
  ASSERT_EQ(zolva_os_nvme_unbind(sim_nqn(1)), 0);
  ASSERT_EQ(binding_of(1), simhost::NvmeBinding::kInbox);
  h.service->handle_nvme_subsys_added(sim_nqn(1) + "\r\n");
  EXPECT_EQ(binding_of(1), simhost::NvmeBinding::kProduct);
  h.service->handle_driver_event(kAdded, sim_nqn(1));
  EXPECT_EQ(peer.pd_view(sim_nqn(1))->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  EXPECT_GE(peer.pd_view(sim_nqn(1))->instance, 0);
  // An unmanaged one is left where it is.
  h.service->handle_nvme_subsys_added(sim_nqn(2));
  EXPECT_EQ(binding_of(2), simhost::NvmeBinding::kInbox);
  // Its disk on the inbox driver, which no drive is made of by its path: left alone.
  const auto disk2 = simhost::find_disk_by_id(*simhost::Machine::current(), "nvme:nvme2");
  ASSERT_TRUE(disk2);
  h.service->handle_disk_added(disk2->interface_path);
  EXPECT_TRUE(log.contains("event thread: got local nvme disk added"));
  EXPECT_TRUE(log.contains("ignore nvme disk"));
  EXPECT_FALSE(peer.pd_view(sim_nqn(2)));
}

TEST_F(DeviceEventsTest, GroupMemberLeavingAndReturningKicksTheGpuOnceEach) {
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  ASSERT_EQ(h.service->Initialize(), 0);
  make_drives(h, {sim_nqn(0), sim_nqn(1)}, true);
  ASSERT_EQ(peer.dg_state(0), zvapi::DGS_OPTIMAL);
  h.kernels->sectors_per_step = 1;  // a rebuild now outlasts the test: the worker makes no kick
  const uint64_t version = peer.ipc().requested_version();
  ASSERT_EQ(peer.ipc().applied_version(), version);

  h.service->handle_driver_event(kRemoved, sim_nqn(1));
  EXPECT_EQ(peer.pd_view(sim_nqn(1))->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_EQ(peer.dg_state(0), zvapi::DGS_DEGRADED);
  EXPECT_EQ(peer.ipc().requested_version(), version + 1);
  EXPECT_EQ(peer.ipc().applied_version(), version + 1);

  h.service->handle_driver_event(kAdded, sim_nqn(1));
  const auto back = peer.pd_view(sim_nqn(1));
  EXPECT_NE(back->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_GE(back->instance, 0);
  EXPECT_EQ(back->dg_id, 0);
  EXPECT_EQ(peer.ipc().requested_version(), version + 2);
  EXPECT_EQ(peer.ipc().applied_version(), version + 2);
  EXPECT_EQ(pd_events(peer),
            (std::vector<std::pair<int64_t, std::string>>{{kHotRemoved, "1"}, {kHotPlugged, "1"}}));
}

TEST_F(DeviceEventsTest, ScsiDiskRemovalAndArrival) {
  ServiceHarnessOptions o;
  o.nvme_count = 0;
  o.scsi_count = 2;
  ServiceHarness h(o);
  ZolvaServiceTestPeer peer(*h.service);
  const std::string wwid0 = h.scsi_wwid(0), wwid1 = h.scsi_wwid(1);
  const std::string path0 = h.scsi_path(0), path1 = h.scsi_path(1);
  ASSERT_EQ(h.service->Initialize(), 0);
  make_drives(h, {path0, path1}, true);
  ASSERT_TRUE(peer.pd_view(wwid0));
  ASSERT_EQ(peer.pd_view(wwid0)->devpath, path0);
  ASSERT_EQ(peer.dg_state(0), zvapi::DGS_OPTIMAL);
  h.kernels->sectors_per_step = 1;  // a rebuild now outlasts the test: the worker makes no kick
  LogWatch log;
  const uint64_t version = peer.ipc().requested_version();
  auto& machine = *simhost::Machine::current();

  // A disk no drive is made of, and one whose path differs in case only: nothing.
  h.service->handle_disk_removed(
      "\\\\?\\scsi#disk&ven_none#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  std::string upper = path0;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h.service->handle_disk_removed(upper);
  EXPECT_EQ(peer.pd_view(wwid0)->state, uint32_t{zvapi::PDS_ONLINE});

  ASSERT_TRUE(simhost::hot_remove(machine, "scsi:scsi0"));
  h.service->handle_disk_removed(path0);
  EXPECT_EQ(peer.pd_view(wwid0)->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_EQ(peer.dg_state(0), zvapi::DGS_DEGRADED);
  EXPECT_EQ(peer.ipc().requested_version(), version + 1);

  ASSERT_TRUE(simhost::hot_plug(machine, "scsi:scsi0"));
  h.service->handle_disk_added(path0);
  EXPECT_NE(peer.pd_view(wwid0)->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_GE(peer.pd_view(wwid0)->instance, 0);
  EXPECT_EQ(peer.ipc().requested_version(), version + 2);

  // The other member arriving as a disk while present: taken out first, then back, one kick.
  h.service->handle_disk_added(path1);
  EXPECT_TRUE(log.contains("PD1: hotplugged while not removed previously; remove it first"));
  EXPECT_TRUE(log.contains("PD1 hot-removed"));
  EXPECT_NE(peer.pd_view(wwid1)->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_EQ(peer.ipc().requested_version(), version + 3);
  EXPECT_EQ(peer.ipc().applied_version(), version + 3);
  EXPECT_EQ(pd_events(peer), (std::vector<std::pair<int64_t, std::string>>{
                                 {kHotRemoved, "0"}, {kHotPlugged, "0"}, {kHotPlugged, "1"}}));
}

// A drive made over a SCSI disk by its path ("zolva.blk:" and the interface path) is
// recognised when its disk comes back, also when it was not seen leaving.
TEST_F(DeviceEventsTest, BlockDriveOfAScsiDiskComesBackWithItsDisk) {
  ServiceHarnessOptions o;
  o.nvme_count = 0;
  o.scsi_count = 2;
  ServiceHarness h(o);
  ZolvaServiceTestPeer peer(*h.service);
  const std::string path0 = h.scsi_path(0), path1 = h.scsi_path(1);
  ASSERT_EQ(h.service->Initialize(), 0);
  auto& machine = *simhost::Machine::current();
  const std::string blk0 = "zolva.blk:" + path0, blk1 = "zolva.blk:" + path1;
  make_drives(h, {blk0, blk1}, false);
  ASSERT_TRUE(peer.pd_view(blk0));
  ASSERT_TRUE(peer.pd_view(blk1));
  LogWatch log;

  ASSERT_TRUE(simhost::hot_remove(machine, "scsi:scsi0"));
  h.service->handle_disk_removed(path0);
  EXPECT_EQ(peer.pd_view(blk0)->state, uint32_t{zvapi::PDS_MISSING});
  ASSERT_TRUE(simhost::hot_plug(machine, "scsi:scsi0"));
  h.service->handle_disk_added(path0);
  EXPECT_NE(peer.pd_view(blk0)->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_GE(peer.pd_view(blk0)->instance, 0);

  // An arrival while present: taken out, then back.
  h.service->handle_disk_added(path1);
  EXPECT_TRUE(log.contains("hotplugged while not removed previously"));
  EXPECT_NE(peer.pd_view(blk1)->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_GE(peer.pd_view(blk1)->instance, 0);
  EXPECT_FALSE(log.contains("Failed to get devpath of nqn"));
}

// The disk of a new virtual drive is cleaned and switched to write-back at its first arrival
// only, and the arrival of one group's VD does not use up another group's VD of equal id.
TEST_F(DeviceEventsTest, NewVirtualDriveDiskIsSetUpOnceAtItsFirstArrival) {
  ServiceHarnessOptions o;
  o.nvme_count = 4;
  ServiceHarness h(o);
  ZolvaServiceTestPeer peer(*h.service);
  ASSERT_EQ(h.service->Initialize(), 0);
  zvapi::PhysicalDriveCreateRequest pds;
  for (int i = 0; i < 4; ++i) pds.add_nvme_devs(sim_nqn(i));
  zvapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(h.stub->PhysicalDriveCreate(client_context(60).get(), pds, &created).ok());
  for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  for (uint32_t g = 0; g < 2; ++g) {
    zvapi::DriveGroupCreateRequest dg;
    dg.set_mode(zvapi::DGM_RAID1);
    dg.add_pd_ids(2 * g);
    dg.add_pd_ids(2 * g + 1);
    zvapi::DriveGroupCreateReply dg_reply;
    ASSERT_TRUE(h.stub->DriveGroupCreate(client_context(60).get(), dg, &dg_reply).ok());
    ASSERT_EQ(dg_reply.dg_id(), static_cast<int32_t>(g));
    zvapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(static_cast<int32_t>(g));
    vd.set_size(1 << 20);
    zvapi::VirtualDriveCreateReply vd_reply;
    grpc::Status s = h.stub->VirtualDriveCreate(client_context(60).get(), vd, &vd_reply);
    ASSERT_TRUE(s.ok()) << s.error_message();
    ASSERT_EQ(vd_reply.vd_id(), 0);
  }
  constexpr char kDeleteLayout[] = "0x7c100", kSetCache[] = "0x7c0d8";
  auto interface_of = [](const std::string& physical) {
    const uint32_t number = static_cast<uint32_t>(std::stoul(physical.substr(17)));
    auto d = simhost::find_disk_by_number(*simhost::Machine::current(), number);
    return d ? d->interface_path : std::string();
  };
  // The disks carry the VD's NQN as their SCSI name, which the service finds them by.
  const std::string vd0 = peer.vd_path(0, 0), vd1 = peer.vd_path(1, 0);
  ASSERT_EQ(vd0.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << vd0;
  ASSERT_EQ(vd1.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << vd1;
  ASSERT_NE(vd0, vd1);

  // An old partition table on the disk: the set-up removes it.
  auto disk_of = [](const std::string& physical) {
    const uint32_t number = static_cast<uint32_t>(std::stoul(physical.substr(17)));
    return *simhost::find_disk_by_number(*simhost::Machine::current(), number);
  };
  const simhost::DiskNode disk1 = disk_of(vd1);
  const std::vector<char> junk(512, '\xA5');
  {
    std::FILE* f = std::fopen(disk1.image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fseek(f, static_cast<long>(disk1.size - junk.size()), SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto bytes_at = [&](uint64_t offset) {
    std::vector<char> got(junk.size());
    std::FILE* f = std::fopen(disk1.image.c_str(), "rb");
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    const size_t n = std::fread(got.data(), 1, got.size(), f);
    std::fclose(f);
    got.resize(n);
    return got;
  };
  // Group 1's VD 0 first: its disk only.
  h.service->handle_disk_added(interface_of(vd1));
  EXPECT_EQ(bytes_at(0), std::vector<char>(junk.size(), 0));
  EXPECT_EQ(bytes_at(disk1.size - junk.size()), std::vector<char>(junk.size(), 0));
  const auto cache = simhost::Machine::current()->state().read()["disk_cache"];
  EXPECT_EQ(cache[disk1.id], (nlohmann::json{{"read", true}, {"write", true}})) << cache;
  EXPECT_EQ(disk_ioctls(kDeleteLayout, vd1), 1u);
  EXPECT_EQ(disk_ioctls(kSetCache, vd1), 1u);
  EXPECT_EQ(disk_ioctls(kDeleteLayout, vd0), 0u);
  // The cache record: savable, read and write cache on, the rest zero.
  for (const auto& line :
       simhost::Machine::current()->journal().read_calls("DeviceIoControl", kSetCache)) {
    if (line["args"].value("code", "") == kSetCache) {
      EXPECT_EQ(line["args"].value("in", ""), "010101" + std::string(42, '0'));
    }
  }
  // A second arrival of the same disk does nothing more.
  h.service->handle_disk_added(interface_of(vd1));
  EXPECT_EQ(disk_ioctls(kDeleteLayout, vd1), 1u);
  EXPECT_EQ(disk_ioctls(kSetCache, vd1), 1u);
  // Group 0's VD 0 still gets its own set-up.
  h.service->handle_disk_added(interface_of(vd0));
  EXPECT_EQ(disk_ioctls(kDeleteLayout, vd0), 1u);
  EXPECT_EQ(disk_ioctls(kSetCache, vd0), 1u);
}

// A controller whose set-up refuses it (its queues are too short) goes back to the inbox
// driver; it is bound once more at its next arrival there, refused again and then left alone
// until it has been removed.
TEST_F(DeviceEventsTest, RefusedControllerIsNotBoundAgainUntilRemoved) {
  ServiceHarnessOptions o;
  o.nvme_count = 1;
  o.host_json = {{"kdriver", {{"qlen", 7}}}};
  zvapi::ZolvaConfig stored;
  stored.set_config_ver(4);
  zvapi::PhysicalDriveConfig& pd = (*stored.mutable_pd_map_v3())[0];
  pd.set_pd_id(0);
  pd.set_dg_id(-1);
  pd.set_guid(sim_nqn(0));
  pd.set_pd_type(zvapi::PDT_NVME_PCI);
  pd.set_rebuild_pos(~0ull);
  o.stored = stored;
  ServiceHarness h(o);
  ZolvaServiceTestPeer peer(*h.service);
  LogWatch log;
  ASSERT_EQ(h.service->Initialize(), 0);
  ASSERT_EQ(peer.pd_view(sim_nqn(0))->state, uint32_t{zvapi::PDS_MISSING});
  ASSERT_EQ(binding_of(0), simhost::NvmeBinding::kInbox);

  // Seen on the inbox driver: bound; the product driver's arrival notification: refused.
  h.service->handle_nvme_subsys_added(sim_nqn(0));
  EXPECT_EQ(binding_of(0), simhost::NvmeBinding::kProduct);
  h.service->handle_driver_event(kAdded, sim_nqn(0));
  EXPECT_EQ(binding_of(0), simhost::NvmeBinding::kInbox);
  EXPECT_EQ(peer.pd_view(sim_nqn(0))->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_TRUE(log.contains("PD0: controller " + sim_nqn(0) + " refused at set-up"));
  EXPECT_TRUE(pd_events(peer).empty());  // it never came back
  // Its next inbox arrival binds nothing.
  h.service->handle_nvme_subsys_added(sim_nqn(0));
  EXPECT_EQ(binding_of(0), simhost::NvmeBinding::kInbox);
  // Once removed, it is bound again at its next arrival.
  h.service->handle_driver_event(kRemoved, sim_nqn(0));
  h.service->handle_nvme_subsys_added(sim_nqn(0));
  EXPECT_EQ(binding_of(0), simhost::NvmeBinding::kProduct);
}

}  // namespace
}  // namespace zolva
