// Initialize / PrepareShutdown / Shutdown on a simulated machine, the GPU kick round trip, the
// service after a GPU assertion, and the worker's pass steps.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "simhost/machine/faults.h"
#include "simhost/machine/machine.h"
#include "zolvaserver/common/warning_metadata.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/runtime.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/diag_report.h"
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

// Short delays for every test of this file.
class ServiceTest : public ::testing::Test {
 protected:
  testing::ShortServiceKnobs knobs_{200ms};
};

// The kernel-driver requests of the machine's journal with this code name.
size_t ioctl_count(const ServiceHarness& h, const std::string& name) {
  // A started service journals thousands of lines: only those naming the request are parsed.
  const simhost::Journal journal(h.root() + "/journal.jsonl");
  size_t n = 0;
  for (const auto& j : journal.read_calls("kdriver.ioctl", "\"" + name + "\"")) {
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

  ASSERT_EQ(h.service->Initialize(), 0);
  EXPECT_TRUE(h.service->is_initialized());
  EXPECT_EQ(peer.pd_count(), 2u);
  EXPECT_EQ(peer.dg_count(), 0u);
  EXPECT_TRUE(peer.has_event_db() && peer.has_cc_manager() && peer.has_gpu() && peer.has_dma());
  EXPECT_LE(peer.min_queue_count(), kMaxQueueCount);
  EXPECT_LT(peer.min_queue_count(), kMaxQueueCount + 0u + 1u);
  EXPECT_TRUE(peer.gpu_thread_joinable() && peer.worker_thread_joinable());
  // No drive groups: both threads run, and no kick was made. Each thread writes its own line
  // when it runs, in either order.
  ASSERT_TRUE(wait_for([&] { return log.contains("worker thread: started"); }, 60s));
  ASSERT_TRUE(wait_for([&] { return log.contains("gpu thread: started"); }, 60s));
  EXPECT_FALSE(log.contains("kick gpu thread Start"));
  EXPECT_EQ(peer.ipc().requested_version(), 0u);
  EXPECT_EQ(peer.ipc().load<int16_t>(ipc::kOpDg), -1);

  zvapi::ServiceStatusReply st;
  ASSERT_TRUE(h.stub->ServiceStatus(client_context().get(), {}, &st).ok());
  EXPECT_TRUE(st.service_ready());
  EXPECT_TRUE(peer.check_ready().ok());

  EXPECT_EQ(h.service->Initialize(), -103);  // nothing changes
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

// A late step fails: the mirror's second drive has no device (the load accepts that; the drive
// is built missing), and the kernel driver refuses to create the group.
// A group the kernel driver refuses is left out: the service starts without it, the drives
// stay, and every driver mapping made for the GPU is given back when the service goes.
TEST_F(ServiceTest, ARefusedGroupIsLeftOutAndTheServiceStarts) {
  zvapi::ZolvaConfig stored = stored_mirror();
  const std::string absent = "nqn.2014-08.org.example:absent";
  (*stored.mutable_pd_map_v3())[1].set_guid(absent);
  (*(*stored.mutable_dg_map())[0].mutable_physical_drives_map())[1] = absent;
  ServiceHarnessOptions o;
  o.stored = stored;
  ServiceHarness h(o);
  ZolvaServiceTestPeer peer(*h.service);
  simhost::Fault refuse;
  refuse.point = fmt::format("ioctl.0x{:X}", IOCTL_DG_CREATE);
  refuse.error = 1117;  // ERROR_IO_DEVICE
  simhost::add_fault(simhost::Machine::current()->state(), refuse);
  LogWatch log;

  EXPECT_EQ(h.service->Initialize(), 0);
  EXPECT_TRUE(log.contains("DG0: Can not create DG in kernel module"));
  EXPECT_TRUE(log.contains("DG0 is left out of service: the kernel driver refused the group"));
  EXPECT_TRUE(h.service->is_initialized());
  EXPECT_EQ(peer.dg_count(), 0u);
  zvapi::ServiceStatusReply st;
  ASSERT_TRUE(h.stub->ServiceStatus(client_context().get(), {}, &st).ok());
  EXPECT_TRUE(st.service_ready());
  EXPECT_EQ(peer.pd_count(), 2u);
  ASSERT_TRUE(peer.pd_view(absent));
  EXPECT_EQ(peer.pd_view(absent)->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_TRUE(h.service->PrepareShutdown());
  h.service->Shutdown();
  h.server->Shutdown(std::chrono::system_clock::now() + 5s);
  h.server.reset();
  h.service.reset();
  EXPECT_GT(ioctl_count(h, "IOCTL_HOST_MEM_MAP"), 0u);
  EXPECT_EQ(ioctl_count(h, "IOCTL_HOST_MEM_MAP"), ioctl_count(h, "IOCTL_HOST_MEM_UNMAP"));
}

TEST_F(ServiceTest, TccSwitchWaitingForRebootLeavesServiceNotActivated) {
  ServiceHarnessOptions o;
  o.gpu.devices[0].tcc = false;
  o.gpu.devices[0].pending_tcc = false;
  ServiceHarness h(o);
  ZolvaServiceTestPeer peer(*h.service);
  EXPECT_EQ(h.service->Initialize(), -22);
  EXPECT_TRUE(h.service->reboot_pending());
  EXPECT_EQ(peer.check_ready().error_message(), kTccRebootText);
  EXPECT_FALSE(peer.has_gpu() || peer.has_event_db());
  zvapi::ServiceStatusReply st;
  ASSERT_TRUE(h.stub->ServiceStatus(client_context().get(), {}, &st).ok());
  EXPECT_FALSE(st.service_ready());
  EXPECT_TRUE(st.need_reboot());
}

// A controller the GPU check refuses: every guarded call says why, in the form of the TCC and
// HAGS texts, and ServiceStatus shows the controller unavailable with the same reason beside
// its answer.
TEST_F(ServiceTest, GpuCheckRefusalIsNamedByTheAnswers) {
  struct Case {
    std::function<void(simhost::gpu::GpuConfig&)> set;
    std::string refusal;
  } cases[] = {
      {[](simhost::gpu::GpuConfig& g) { g.devices[0].cc_major = 5, g.devices[0].cc_minor = 2; },
       "Unsupported compute capability: 5.2"},
      {[](simhost::gpu::GpuConfig& g) { g.devices[0].multiprocessors = 4; },
       "GPU has 4 multiprocessors, at least 5 are needed"},
      {[](simhost::gpu::GpuConfig& g) {
         g.faults.push_back({"nvmlDeviceGetHandleByUUID", "", 1, 1, 999});
       },
       "Failed to get NVML Device"},
      {[](simhost::gpu::GpuConfig& g) {
         g.faults.push_back({"cudaHostRegister", "", 1, 1, 2});
       },
       "Can not register host memory: out of memory"},
  };
  for (const Case& c : cases) {
    ServiceHarnessOptions o;
    c.set(o.gpu);
    ServiceHarness h(o);
    EXPECT_NE(h.service->Initialize(), 0) << c.refusal;
    const std::string text = "Service not activated\r\nDue to the GPU: " + c.refusal;
    zvapi::PhysicalDriveListReply list;
    grpc::Status s = h.stub->PhysicalDriveList(client_context().get(), {}, &list);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message(), text);
    auto context = client_context();
    zvapi::ServiceStatusReply st;
    ASSERT_TRUE(h.stub->ServiceStatus(context.get(), {}, &st).ok());
    EXPECT_FALSE(st.service_ready());
    EXPECT_FALSE(st.controller_available()) << c.refusal;
    EXPECT_FALSE(st.need_reboot());
    auto [first, last] = context->GetServerTrailingMetadata().equal_range(kWarningMetadataKey);
    ASSERT_NE(first, last) << c.refusal;
    EXPECT_EQ(std::string(first->second.data(), first->second.size()),
              "Due to the GPU: " + c.refusal);
  }
}

TEST_F(ServiceTest, KickRelaunchesOncePerKickDespiteSpuriousWakeups) {
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  ASSERT_EQ(h.service->Initialize(), 0);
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
    EXPECT_TRUE(wait_for([&] { return h.kernels->launches() - before >= 2 * i; }, 60s)) << i;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.kernels->launches() - before, 8u);  // one relaunch per kick, none extra
  stop.store(true);
  noise.join();

  h.service->Shutdown();
  // A kick after the GPU thread has ended returns at once (a kick that waited for the thread
  // would never return) and starts nothing; the IPC page is gone with the DMA space.
  LogWatch log;
  const uint64_t launched = peer.launched_version();
  const uint64_t launches = h.kernels->launches();
  peer.kick(false);
  EXPECT_EQ(peer.launched_version(), launched);
  EXPECT_EQ(h.kernels->launches(), launches);
  EXPECT_FALSE(log.contains("kick gpu thread"));
}

// Pool image offsets of the diagnostic report: used count (u32), the command pool, the
// parity-job pool.
constexpr size_t kUsedAt = 0, kCmdAt = 8, kCmdBytes = 4210688, kPjobAt = 4210696,
                 kPjobBytes = 136314904;

// Writes `bytes` at `offset` of device symbol `symbol` on a stream of its own (the persistent
// grids occupy the default stream's device).
void poke_symbol(const char* symbol, size_t offset, const std::string& bytes) {
  gpu::Runtime& rt = gpu::runtime();
  gpu::cudaStream_t st = nullptr;
  ASSERT_EQ(rt.cudaStreamCreate(&st), gpu::cudaSuccess);
  EXPECT_EQ(rt.cudaMemcpyToSymbolAsync(symbol, bytes.data(), bytes.size(), offset,
                                       gpu::cudaMemcpyHostToDevice, st),
            gpu::cudaSuccess);
  EXPECT_EQ(rt.cudaStreamSynchronize(st), gpu::cudaSuccess);
  EXPECT_EQ(rt.cudaStreamDestroy(st), gpu::cudaSuccess);
}

// A report decoded as a reader does: the clear creation time, then the unscrambled gzip
// stream inflated. Empty image on a malformed file.
struct DecodedReport {
  int64_t created = 0;
  std::string image;
};
DecodedReport decode_report(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DecodedReport r;
  if (bytes.size() < 8) return r;
  uint64_t t = 0;
  for (int b = 7; b >= 0; --b) t = t << 8 | static_cast<unsigned char>(bytes[b]);
  r.created = static_cast<int64_t>(t);
  std::string packed = bytes.substr(8);
  scramble_buffer(packed.data(), packed.size(), t);
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) return r;
  std::string out(kDiagPoolImageBytes + 1, '\0');  // one spare byte shows a longer stream
  zs.next_in = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  if (rc == Z_STREAM_END && zs.avail_in == 0) r.image = std::move(out);
  return r;
}

// The bytes of `image` that are not zero. The pool image is 140 MB: whole zero blocks are
// passed by a memcmp, and only the blocks that differ are counted byte by byte.
size_t nonzero_bytes(const std::string& image) {
  static const std::string zeros(1 << 16, '\0');
  size_t n = 0;
  for (size_t at = 0; at < image.size(); at += zeros.size()) {
    const size_t len = std::min(zeros.size(), image.size() - at);
    if (std::memcmp(image.data() + at, zeros.data(), len) == 0) continue;
    n += len - static_cast<size_t>(std::count(image.begin() + at, image.begin() + at + len, '\0'));
  }
  return n;
}

std::vector<std::filesystem::path> diag_reports(const std::string& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("diagReport-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

TEST_F(ServiceTest, GpuAssertionHoldsUpNeitherKicksNorCalls) {
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  LogWatch log;
  ASSERT_EQ(h.service->Initialize(), 0);
  publish_one_group(peer.ipc());
  peer.kick(false);

  // What the pools hold when the kernels stop, one mark at each end of each section.
  const std::string used("\x2a\x00\x00\x00", 4), cmd_head("CMD-HEAD"), cmd_tail("CMD-TAIL"),
      pjob_head("PJOB-HEAD"), pjob_tail("PJOB-TAIL");
  poke_symbol("raid_pool_used", 0, used);
  poke_symbol("raid_cmd_pool", 0, cmd_head);
  poke_symbol("raid_cmd_pool", kCmdBytes - cmd_tail.size(), cmd_tail);
  poke_symbol("pjob_pool", 0, pjob_head);
  poke_symbol("pjob_pool", kPjobBytes - pjob_tail.size(), pjob_tail);

  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  h.kernels->request_assert({"assert in test"});
  ASSERT_TRUE(wait_for([&] { return h.service->gpu_asserted(); }, 60s));
  ASSERT_TRUE(wait_for([&] { return peer.gpu_parked(); }, 60s));

  // The kick does not wait for the parked thread, which would never answer it.
  auto kicked = std::async(std::launch::async, [&] { peer.kick(false); });
  const bool kick_returned = kicked.wait_for(120s) == std::future_status::ready;
  EXPECT_TRUE(kick_returned);
  if (!kick_returned) peer.end_gpu_thread();  // lets the waiting kick end, so the test can
  kicked.wait();
  EXPECT_TRUE(log.contains("kick gpu thread skipped: GPU asserted"));

  zvapi::PingRequest ping;
  ping.set_seed(7);
  zvapi::PingReply pong;
  EXPECT_TRUE(h.stub->Ping(client_context().get(), ping, &pong).ok());
  zvapi::ServiceStatusReply st;
  EXPECT_TRUE(h.stub->ServiceStatus(client_context().get(), {}, &st).ok());
  EXPECT_TRUE(st.service_ready());
  EXPECT_TRUE(st.need_reboot());
  EXPECT_FALSE(st.controller_available());
  // A call that would change the array is refused; nothing is scheduled.
  zvapi::CCStartManualTaskRequest cc;
  zvapi::Void none;
  const grpc::Status refused = h.stub->CCStartManualTask(client_context().get(), cc, &none);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "GPU Asserted: Force shutdown required.");

  EXPECT_FALSE(h.service->PrepareShutdown());
  EXPECT_TRUE(log.contains("GPU Asserted: Force shutdown required."));
  h.service->Shutdown();  // refuses, leaves everything in place
  EXPECT_TRUE(h.service->is_initialized());
  EXPECT_TRUE(peer.has_gpu());

  // The worker writes exactly one diagnostic report for the assertion.
  const std::string logs = h.native(get_log_dir());
  ASSERT_TRUE(wait_for([&] { return peer.ipc().load<uint8_t>(ipc::kAssertHandled) != 0; }, 120s));
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  std::this_thread::sleep_for(600ms);  // a few more worker passes
  // Calls keep answering after the report, too.
  EXPECT_TRUE(h.stub->Ping(client_context().get(), ping, &pong).ok());
  const auto reports = diag_reports(logs);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(log.contains("assert in test"));  // the device's messages were logged
  EXPECT_TRUE(log.contains("Diagnostic report created: "));

  const DecodedReport r = decode_report(reports[0].string());
  EXPECT_GE(r.created, before);
  EXPECT_LE(r.created, after);
  EXPECT_EQ(reports[0].filename().string(), diag_report_name(r.created));
  ASSERT_EQ(r.image.size(), kDiagPoolImageBytes);
  EXPECT_EQ(r.image.substr(kUsedAt, 4), used);
  EXPECT_EQ(r.image.substr(4, 4), std::string(4, '\0'));  // the gap before the command pool
  EXPECT_EQ(r.image.substr(kCmdAt, cmd_head.size()), cmd_head);
  EXPECT_EQ(r.image.substr(kCmdAt + kCmdBytes - cmd_tail.size(), cmd_tail.size()), cmd_tail);
  EXPECT_EQ(r.image.substr(kPjobAt, pjob_head.size()), pjob_head);
  EXPECT_EQ(r.image.substr(kPjobAt + kPjobBytes - pjob_tail.size()), pjob_tail);
  // Nothing else was in the pools.
  EXPECT_EQ(nonzero_bytes(r.image),
            1u + cmd_head.size() + cmd_tail.size() + pjob_head.size() + pjob_tail.size());

  // A shutdown kick cannot be served in this state, but it still ends the parked thread.
  peer.kick(true);
  EXPECT_TRUE(wait_for([&] { return peer.gpu_exited(); }, 60s));
}

// The GPU asserts while Shutdown has released service_mutex to join the worker: the stop must
// end (leaving the teardown undone, as for an assertion seen at its start), not wait for ever
// on the parked GPU thread with the lock held.
TEST_F(ServiceTest, GpuAssertionWhileShutdownJoinsTheWorkerEndsTheStop) {
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  testing::WorkerExitHold hold;
  ASSERT_EQ(h.service->Initialize(), 0);
  publish_one_group(peer.ipc());
  peer.kick(false);

  LogWatch log;
  auto stop = std::async(std::launch::async, [&] { h.service->Shutdown(); });
  ASSERT_TRUE(hold.wait_reached(60s));
  EXPECT_FALSE(log.contains("GPU Asserted: Force shutdown required."));
  h.kernels->request_assert({"assert during stop"});
  ASSERT_TRUE(wait_for([&] { return h.service->gpu_asserted(); }, 60s));
  hold.release();

  const bool ended = stop.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "Shutdown hangs after a GPU assertion during the worker's join";
  if (!ended) {
    peer.end_gpu_thread();  // lets the hung stop go on, so that the test can end
    stop.wait();
  }
  EXPECT_TRUE(log.contains("GPU Asserted: Force shutdown required."));
  EXPECT_TRUE(h.service->is_initialized());
  EXPECT_TRUE(peer.has_gpu());
}

// A RAID1 group made through the calls (its members carry metadata), running on the kernels,
// with the worker passing every 100 ms.
void make_raid1_group(ServiceHarness& h, ZolvaServiceTestPeer& peer) {
  ASSERT_EQ(h.service->Initialize(), 0);
  zvapi::PhysicalDriveCreateRequest pds;
  pds.add_nvme_devs(sim_nqn(0));
  pds.add_nvme_devs(sim_nqn(1));
  zvapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(h.stub->PhysicalDriveCreate(client_context(60).get(), pds, &created).ok());
  for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  zvapi::DriveGroupCreateRequest dg;
  dg.set_mode(zvapi::DGM_RAID1);
  dg.add_pd_ids(0);
  dg.add_pd_ids(1);
  zvapi::DriveGroupCreateReply dg_reply;
  ASSERT_TRUE(h.stub->DriveGroupCreate(client_context(60).get(), dg, &dg_reply).ok());
  ASSERT_EQ(peer.dg_count(), 1u);
  // The worker takes up the end of the initialisation.
  ASSERT_TRUE(wait_for([&] { return peer.dg_state(0) == zvapi::DGS_OPTIMAL; }, 60s));
}

// While a long management call holds service_mutex, the GPU reports the member `guid` failed;
// `on_locked` runs as soon as the lock is taken, `while_held` with the lock held once the report
// is in the page. Nothing is done about the report while the lock is held; once it is free, the
// worker takes it up.
void report_failure_while_held(ServiceHarness& h, ZolvaServiceTestPeer& peer,
                               const std::string& guid, const std::function<void()>& while_held,
                               const std::function<void()>& on_locked = {}) {
  const auto view = peer.pd_view(guid);
  ASSERT_TRUE(view && view->instance >= 0);
  const int32_t instance = view->instance;
  const std::string reported =
      fmt::format("DG0/PD{}(Inst:{}) failed reported by GPU", view->pd_id, instance);
  LogWatch log;
  std::unique_lock<Mutex> lock(peer.service_mutex());
  if (on_locked) on_locked();
  h.kernels->fail_drive(static_cast<unsigned>(instance));
  EXPECT_TRUE(wait_for(
      [&] {
        return peer.ipc().load<uint32_t>(ipc::kPdState + 4 * instance) ==
               static_cast<uint32_t>(zvapi::PDS_FAILED);
      },
      60s));
  while_held();
  EXPECT_FALSE(log.contains(reported));  // nothing was done while the lock was held
  lock.unlock();
  EXPECT_TRUE(wait_for([&] { return log.contains(reported); }, 60s));
  EXPECT_TRUE(wait_for([&] { return peer.pd_view(guid)->state == zvapi::PDS_FAILED; }, 60s));
}

// Within its patience the worker does not wait for the lock: it skips its passes (they go on
// being counted) and takes the report up at a pass after the lock is free.
TEST_F(ServiceTest, WorkerSkipsItsPassesWhileALongCallHoldsTheLock) {
  service_knobs().worker_period = 100ms;
  service_knobs().worker_block_after_s = 3600;  // a patience the test never spends
  std::atomic<bool> waited{false};
  service_knobs().on_worker_waits_for_lock = [&] { waited = true; };
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  make_raid1_group(h, peer);
  report_failure_while_held(h, peer, sim_nqn(0), [&] {
    const uint64_t at = peer.worker_passes();
    EXPECT_TRUE(wait_for([&] { return peer.worker_passes() >= at + 3; }, 60s))
        << "the worker stopped passing while the lock was held";
  });
  EXPECT_FALSE(waited.load());
  EXPECT_EQ(peer.dg_state(0), zvapi::DGS_DEGRADED);
}

// Once its patience is spent the worker waits for the lock (no pass goes by while it waits),
// and it runs as soon as the lock is free.
TEST_F(ServiceTest, WorkerWaitsForTheLockOnceItsPatienceIsSpent) {
  service_knobs().worker_period = 100ms;
  service_knobs().worker_block_after_s = 1;
  // Only a wait for the test's own hold counts: on a loaded machine a call of the set-up can
  // hold the lock for more than the worker's patience too.
  std::atomic<bool> armed{false};
  std::atomic<bool> waiting{false};
  std::atomic<uint64_t> passes_at_wait{0};
  ZolvaServiceTestPeer* peer_for_hook = nullptr;
  service_knobs().on_worker_waits_for_lock = [&] {
    if (!armed.load()) return;
    passes_at_wait = peer_for_hook->worker_passes();
    waiting = true;
  };
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  peer_for_hook = &peer;
  make_raid1_group(h, peer);
  report_failure_while_held(
      h, peer, sim_nqn(0),
      [&] {
        ASSERT_TRUE(wait_for([&] { return waiting.load(); }, 60s))
            << "the worker never waited for the lock";
        std::this_thread::sleep_for(300ms);  // three periods: a pass would have been counted
        EXPECT_EQ(peer.worker_passes(), passes_at_wait.load());
      },
      [&] { armed = true; });
  EXPECT_EQ(peer.dg_state(0), zvapi::DGS_DEGRADED);
}

TEST_F(ServiceTest, WorkerTrimsEventsToNewest1000OnEighthPasses) {
  service_knobs().worker_period = std::chrono::hours(1);  // the thread makes its first pass only
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  ASSERT_EQ(h.service->Initialize(), 0);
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
