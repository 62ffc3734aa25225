// Initialize / PrepareShutdown / Shutdown on a simulated machine, the GPU kick round trip, the
// service after a GPU assertion, and the worker's pass steps.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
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

// Short delays for every test of this file.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = service_knobs();
    service_knobs().init_settle = 0ms;
    service_knobs().worker_period = 200ms;
  }
  void TearDown() override { service_knobs() = saved_; }
  ServiceKnobs saved_;
};

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The kernel-driver requests of the machine's journal with this code name.
size_t ioctl_count(const ServiceHarness& h, const std::string& name) {
  std::ifstream in(h.root() + "/journal.jsonl");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("call", "") != "kdriver.ioctl") continue;
    const auto& args = j.contains("args") ? j["args"] : j;
    if (args.value("name", "") == name || args.value("op", "") == name) ++n;
  }
  return n;
}

// NQN of NVMe controller i of a default simulated machine.
std::string sim_nqn(int i) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "SIMNVME%06d", i);
  return std::string("nqn.2024-01.org.simhost:nvme:") + serial;
}

zvapi::ZolvaConfig stored_drives(int count) {
  zvapi::ZolvaConfig c;
  c.set_config_ver(4);
  for (int i = 0; i < count; ++i) {
    zvapi::PhysicalDriveConfig& pd = (*c.mutable_pd_map_v3())[i];
    pd.set_pd_id(i);
    pd.set_dg_id(-1);
    pd.set_guid(sim_nqn(i));
    pd.set_pd_type(zvapi::PDT_NVME_PCI);
    pd.set_rebuild_pos(~0ull);
  }
  return c;
}

// A layout record for group 0 with one member, so that the emulated kernels run.
void publish_one_group(const IPCPage& ipc) {
  unsigned char* rec = ipc.bytes() + dgrec::pending(0);
  rec[dgrec::kMode] = zvapi::DGM_RAID0;
  rec[dgrec::kState] = zvapi::DGS_OPTIMAL;
  rec[dgrec::kMembers] = 1;
  rec[dgrec::kSizeBlocks] = 1;
}

TEST_F(ServiceTest, InitializeAndShutdownInOrder) {
  ServiceHarnessOptions o;
  o.stored = stored_drives(2);
  ServiceHarness h(o);
  ZolvaServiceTestPeer peer(*h.service);
  LogWatch log;

  ASSERT_EQ(h.service->Initialize(false), 0);
  EXPECT_TRUE(h.service->is_initialized());
  EXPECT_EQ(peer.pd_count(), 2u);
  EXPECT_EQ(peer.dg_count(), 0u);
  EXPECT_TRUE(peer.has_event_db() && peer.has_cc_manager() && peer.has_gpu() && peer.has_dma());
  EXPECT_LE(peer.min_queue_count(), kMaxQueueCount);
  EXPECT_LT(peer.min_queue_count(), kMaxQueueCount + 0u + 1u);
  EXPECT_TRUE(peer.gpu_thread_joinable() && peer.worker_thread_joinable());
  // No drive groups: both threads run, and no kick was made.
  ASSERT_TRUE(wait_for([&] { return log.contains("worker thread: started"); }, 5s));
  EXPECT_TRUE(log.contains("gpu thread: started"));
  EXPECT_FALSE(log.contains("kick gpu thread Start"));
  EXPECT_EQ(peer.ipc().requested_version(), 0u);
  EXPECT_EQ(peer.ipc().load<int16_t>(ipc::kOpDg), -1);

  zvapi::ServiceStatusReply st;
  ASSERT_TRUE(h.stub->ServiceStatus(client_context().get(), {}, &st).ok());
  EXPECT_TRUE(st.service_ready());
  EXPECT_TRUE(peer.check_ready().ok());

  EXPECT_EQ(h.service->Initialize(false), -103);  // nothing changes
  EXPECT_TRUE(h.service->is_initialized() && peer.has_gpu());

  EXPECT_TRUE(h.service->PrepareShutdown());
  h.service->Shutdown();
  EXPECT_FALSE(h.service->is_initialized());
  EXPECT_FALSE(peer.has_event_db() || peer.has_cc_manager() || peer.has_gpu() || peer.has_dma());
  EXPECT_EQ(peer.pd_count(), 0u);
  EXPECT_FALSE(peer.gpu_thread_joinable() || peer.worker_thread_joinable());
  // The worker is joined before the GPU thread is told to stop.
  const long worker_exit = log.index_of("worker thread: exited");
  const long kick = log.index_of("kick gpu thread Start: shutdown");
  const long gpu_exit = log.index_of("gpu thread: exited");
  ASSERT_GE(worker_exit, 0);
  ASSERT_GE(kick, 0);
  ASSERT_GE(gpu_exit, 0);
  EXPECT_LT(worker_exit, kick);
  EXPECT_LT(kick, gpu_exit);
  // Every driver mapping made for the GPU was given back.
  EXPECT_GT(ioctl_count(h, "IOCTL_HOST_MEM_MAP"), 0u);
  EXPECT_EQ(ioctl_count(h, "IOCTL_HOST_MEM_MAP"), ioctl_count(h, "IOCTL_HOST_MEM_UNMAP"));
  EXPECT_EQ(peer.check_ready().error_message(), "Service not activated");
  // The final save went to the file.
  EXPECT_TRUE(std::filesystem::exists(h.native(get_zolva_conf_path())));
}

// Disabled: its stored configuration names a member that is no drive, which the configuration
// load now refuses before Initialize runs; the case needs a stored drive whose device is absent.
TEST_F(ServiceTest, DISABLED_FailedInitializeGivesEverythingBack) {
  zvapi::ZolvaConfig stored = stored_drives(1);
  zvapi::DriveGroupConfig& dg = (*stored.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(zvapi::DGM_RAID1);
  dg.set_block_num(1000);
  (*dg.mutable_physical_drives_map())[0] = stored.pd_map_v3().at(0).guid();
  (*dg.mutable_physical_drives_map())[1] = "nqn.2014-08.org.example:absent";
  ServiceHarnessOptions o;
  o.stored = stored;
  ServiceHarness h(o);
  ZolvaServiceTestPeer peer(*h.service);
  LogWatch log;

  EXPECT_EQ(h.service->Initialize(false), -5);
  EXPECT_TRUE(log.contains("Device not found: guid = nqn.2014-08.org.example:absent"));
  EXPECT_FALSE(h.service->is_initialized());
  EXPECT_FALSE(peer.has_event_db() || peer.has_cc_manager() || peer.has_gpu() || peer.has_dma());
  EXPECT_FALSE(peer.gpu_thread_joinable() || peer.worker_thread_joinable());
  EXPECT_EQ(peer.check_ready().error_message(), "Service not activated");
  zvapi::ServiceStatusReply st;
  ASSERT_TRUE(h.stub->ServiceStatus(client_context().get(), {}, &st).ok());
  EXPECT_FALSE(st.service_ready());
  EXPECT_FALSE(st.need_reboot());
  EXPECT_TRUE(h.service->PrepareShutdown());
  // The drives already built stay until the service object goes (they keep their GPU handles).
  EXPECT_EQ(peer.pd_count(), 1u);
}

TEST_F(ServiceTest, TccSwitchWaitingForRebootLeavesServiceNotActivated) {
  ServiceHarnessOptions o;
  o.gpu.devices[0].tcc = false;
  o.gpu.devices[0].pending_tcc = false;
  ServiceHarness h(o);
  ZolvaServiceTestPeer peer(*h.service);
  EXPECT_EQ(h.service->Initialize(false), -22);
  EXPECT_TRUE(h.service->reboot_pending());
  EXPECT_EQ(peer.check_ready().error_message(), kTccRebootText);
  EXPECT_FALSE(peer.has_gpu() || peer.has_event_db());
  zvapi::ServiceStatusReply st;
  ASSERT_TRUE(h.stub->ServiceStatus(client_context().get(), {}, &st).ok());
  EXPECT_FALSE(st.service_ready());
  EXPECT_TRUE(st.need_reboot());
}

TEST_F(ServiceTest, KickRelaunchesOncePerKickDespiteSpuriousWakeups) {
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  ASSERT_EQ(h.service->Initialize(false), 0);
  publish_one_group(peer.ipc());

  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop.load()) {
      peer.spurious_wakeups();
      std::this_thread::sleep_for(1ms);
    }
  });
  // Each relaunch starts the two persistent grids (their threads count themselves in).
  const uint64_t before = h.kernels->launches();
  for (uint64_t i = 1; i <= 4; ++i) {
    peer.kick(false);
    EXPECT_EQ(peer.ipc().requested_version(), i);
    EXPECT_EQ(peer.ipc().applied_version(), i);
    EXPECT_EQ(peer.launched_version(), i);
    EXPECT_TRUE(wait_for([&] { return h.kernels->launches() - before >= 2 * i; }, 5s)) << i;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.kernels->launches() - before, 8u);  // one relaunch per kick, none extra
  stop.store(true);
  noise.join();

  h.service->Shutdown();
  // A kick after the GPU thread has ended returns at once and moves no version.
  const uint64_t requested = peer.ipc().valid() ? peer.ipc().requested_version() : 0;
  peer.kick(false);
  if (peer.ipc().valid()) {
    EXPECT_EQ(peer.ipc().requested_version(), requested);
  }
}

TEST_F(ServiceTest, GpuAssertionHoldsUpNeitherKicksNorCalls) {
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  LogWatch log;
  ASSERT_EQ(h.service->Initialize(false), 0);
  publish_one_group(peer.ipc());
  peer.kick(false);

  h.kernels->request_assert({"assert in test"});
  ASSERT_TRUE(wait_for([&] { return h.service->gpu_asserted(); }, 10s));
  ASSERT_TRUE(wait_for([&] { return peer.gpu_parked(); }, 10s));

  const auto t0 = std::chrono::steady_clock::now();
  peer.kick(false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  zvapi::PingRequest ping;
  ping.set_seed(7);
  zvapi::PingReply pong;
  EXPECT_TRUE(h.stub->Ping(client_context(5).get(), ping, &pong).ok());
  zvapi::ServiceStatusReply st;
  EXPECT_TRUE(h.stub->ServiceStatus(client_context(5).get(), {}, &st).ok());
  EXPECT_TRUE(st.service_ready());

  EXPECT_FALSE(h.service->PrepareShutdown());
  EXPECT_TRUE(log.contains("GPU Asserted: Force shutdown required."));
  h.service->Shutdown();  // refuses, leaves everything in place
  EXPECT_TRUE(h.service->is_initialized());
  EXPECT_TRUE(peer.has_gpu());

  // The worker writes exactly one diagnostic report for the assertion.
  const std::string logs = h.native(get_log_dir());
  auto reports = [&] {
    size_t n = 0;
    if (!std::filesystem::exists(logs)) return n;
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
      n += e.path().filename().string().rfind("diagReport-", 0) == 0;
    }
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return peer.ipc().load<uint8_t>(ipc::kAssertHandled) != 0; }, 120s));
  std::this_thread::sleep_for(600ms);  // a few more worker passes
  EXPECT_EQ(reports(), 1u);
}

// Drives 0 and 1 in a RAID1 drive group 0.
zvapi::ZolvaConfig stored_mirror() {
  zvapi::ZolvaConfig c = stored_drives(2);
  for (auto& [id, pd] : *c.mutable_pd_map_v3()) {
    pd.set_dg_id(0);
    pd.set_flags(zvapi::PDF_USED);
  }
  zvapi::DriveGroupConfig& dg = (*c.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(zvapi::DGM_RAID1);
  dg.set_block_num(4096);
  dg.set_free_block_num(4096);
  dg.set_rebuild_speed(zvapi::RBS_NORMAL);
  dg.set_sync_pos(~0ull);
  dg.set_uuid(0x0102030405060708ull);
  (*dg.mutable_physical_drives_map())[0] = sim_nqn(0);
  (*dg.mutable_physical_drives_map())[1] = sim_nqn(1);
  return c;
}

// Holds service_mutex for `hold` while the GPU reports drive `guid` failed, then measures how
// long after the release the worker has taken the drive out.
std::chrono::milliseconds failure_latency_after_hold(ServiceHarness& h, ZolvaServiceTestPeer& peer,
                                                     const std::string& guid,
                                                     std::chrono::milliseconds hold) {
  int32_t instance = -1;
  {
    std::lock_guard<std::mutex> lock(peer.service_mutex());
    instance = peer.pd(guid)->instance;
  }
  EXPECT_GE(instance, 0);
  std::unique_lock<std::mutex> lock(peer.service_mutex());
  h.kernels->fail_drive(static_cast<unsigned>(instance));
  EXPECT_TRUE(wait_for([&] { return peer.ipc().load<uint32_t>(ipc::kPdState + 4 * instance) ==
                                    static_cast<uint32_t>(zvapi::PDS_FAILED); },
                       5s));
  std::this_thread::sleep_for(hold);
  lock.unlock();
  const auto released = std::chrono::steady_clock::now();
  const bool failed = wait_for(
      [&] {
        std::lock_guard<std::mutex> l(peer.service_mutex());
        return peer.pd(guid)->state == zvapi::PDS_FAILED;
      },
      5s);
  EXPECT_TRUE(failed);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               released);
}

// Disabled: the emulated GPU does not yet report the member failure this case waits for
// (see the issue notes); the worker's handling is the part still to be tested.
TEST_F(ServiceTest, DISABLED_WorkerHandlesGpuReportedFailureSoonAfterALongCall) {
  service_knobs().worker_period = 1000ms;
  ServiceHarnessOptions o;
  o.stored = stored_mirror();
  ServiceHarness h(o);
  ZolvaServiceTestPeer peer(*h.service);
  LogWatch log;
  ASSERT_EQ(h.service->Initialize(false), 0);
  ASSERT_EQ(peer.dg_count(), 1u);
  EXPECT_EQ(peer.ipc().requested_version(), 1u);  // the start-up kick
  EXPECT_EQ(peer.ipc().applied_version(), 1u);

  const auto after_2s = failure_latency_after_hold(h, peer, sim_nqn(0), 2000ms);
  EXPECT_LT(after_2s, 1600ms);
  EXPECT_TRUE(log.contains("failed reported by GPU"));
  const auto after_10s = failure_latency_after_hold(h, peer, sim_nqn(1), 10000ms);
  EXPECT_LT(after_10s, 600ms);  // the worker was already queued for the lock
}

TEST_F(ServiceTest, WorkerTrimsEventsToNewest1000OnEighthPasses) {
  service_knobs().worker_period = std::chrono::hours(1);  // the thread makes its first pass only
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  ASSERT_EQ(h.service->Initialize(false), 0);
  auto db = peer.event_db();
  ASSERT_TRUE(db);
  for (int i = 0; i < 1001; ++i) db->add_event(10009, {{"pd_id", std::to_string(i)}});
  ASSERT_EQ(db->count_events(), 1001);
  peer.pass_work(7);
  EXPECT_EQ(db->count_events(), 1001);
  peer.pass_work(8);
  EXPECT_EQ(db->count_events(), 1000);
  peer.pass_work(16);
  EXPECT_EQ(db->count_events(), 1000);
}

}  // namespace
}  // namespace zolva
