/*
 * Builds and tears down a complete management service for a test, and searches the log lines
 * captured meanwhile. The constructor works in dependency order: simulated machine, configuration
 * files, emulated GPU, driver handle, service, then a gRPC server and a stub connected to its
 * port. The destructor stops the service and server first and removes the machine last, since the
 * parts in between rely on it. The remaining helpers look up drives of the current machine, so
 * they need a live harness.
 */
#include "zolvaserver/service/testing/service_harness.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <stdexcept>

#include "simhost/gpu/gpu_queue_module.h"
#include "simhost/machine/devices.h"
#include "simhost/machine/machine.h"
#include "w32/files.h"
#include "w32/w32.h"
#include "zolvaserver/base/api_caller_check.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/runtime.h"
#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/platform/zolva_handle.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva::testing {

// ---- LogWatch

std::vector<std::string> LogWatch::lines() const {
  std::vector<std::string> out;
  // Builds a fresh copy of the captured entries, so the result does not grow with later logging.
  for (const auto& e : tap_.entries()) out.push_back(e.line());
  return out;
}

bool LogWatch::contains(const std::string& text) const {
  return index_of(text) >= 0;
}

size_t LogWatch::count(const std::string& text) const {
  size_t n = 0;
  // Adds 0 or 1 per line: a line holding the text twice still counts once.
  for (const auto& l : lines()) n += l.find(text) != std::string::npos;
  return n;
}

long LogWatch::index_of(const std::string& text) const {
  // One copy serves the whole search, so the index is a position in the log as it was at this
  // call.
  const auto all = lines();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].find(text) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

// ---- ServiceHarness

namespace {

std::shared_ptr<ZolvaHandle> open_driver() {
  w32::HANDLE h = w32::CreateFileA("\\\\.\\ZolvaCtl", w32::GENERIC_READ | w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, w32::FILE_FLAG_OVERLAPPED, nullptr);
  // CreateFile signals failure with INVALID_HANDLE_VALUE, not with null, so a null test would miss
  // it.
  if (h == w32::INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open the kernel driver");
  return std::make_shared<ZolvaWinHandle>(h);
}

void write_text(const std::string& native, const std::string& bytes) {
  // Binary mode keeps the bytes as given, which a serialised protobuf message needs; an existing
  // file is replaced.
  std::ofstream out(native, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open also ends here, as it leaves the stream in a failed state.
  if (!out) throw std::runtime_error("cannot write " + native);
}

// What a process holds across services: a service program starts with all of it fresh (the
// program resets the host queue-pair table before the service starts), so each harness does.
void reset_singletons() {
  CCManager::reset_instance();
  reset_zolva_config();
  ZolvaEventDB::reset_instance();
  reset_nvme_qps();
}

}  // namespace

ServiceHarness::ServiceHarness(ServiceHarnessOptions options) {
  simhost::InitOptions init;
  init.nvme_count = options.nvme_count;
  init.nvme_size = options.nvme_size;
  init.scsi_count = options.scsi_count;
  // Both counts are marked as given whatever their value, also the default of 0 SCSI disks.
  init.nvme_given = init.scsi_given = true;
  if (!options.host_json.empty()) init.from = options.host_json;
  // Has to exist before the paths below are resolved and the driver is opened, as both go through
  // the simulated machine.
  machine = std::make_unique<simhost::TempMachine>(init);
  reset_singletons();

  // Both files must be in place before load_zolva_config and the service constructor run.
  if (options.stored) {
    write_text(w32::native_path(get_zolva_conf_path()), options.stored->SerializeAsString());
  }
  if (!options.settings.empty()) {
    write_text(w32::native_path(get_server_conf_path()), options.settings);
  }

  kernels = std::make_shared<simhost::gpu::QueueKernelControl>();
  // Guarantees that devices[0] exists for the lines below, also when the test listed no device.
  options.gpu.devices.resize(std::max<size_t>(options.gpu.devices.size(), 1));
  // Unset or larger memory becomes 1 GiB: 0 and 24 GiB both end at 1 GiB, 512 MiB stays. Only the
  // first device is adjusted.
  if (options.gpu.devices[0].memory_bytes == 0 ||
      options.gpu.devices[0].memory_bytes > (1ull << 30)) {
    options.gpu.devices[0].memory_bytes = 1ull << 30;
  }
  emulator = std::make_unique<simhost::gpu::Emulator>(options.gpu,
                                                      simhost::gpu::make_gpu_queue_module(kernels));
  // Installed before the service is made, so that its GPU calls reach the emulator. The runtime
  // gets a plain pointer; the harness keeps ownership.
  gpu::set_runtime_override(emulator.get());
  emulator->nvmlInit_v2();

  kernel = open_driver();
  config = load_zolva_config();
  if (!config) throw std::runtime_error("load_zolva_config failed");
  notifier = std::make_shared<ResourceUpdateNotifier>();
  service = std::make_shared<ZolvaService>(kernel, config, notifier, 4);

  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port. gRPC stores the number in port during
  // BuildAndStart, so it is not usable before that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service.get());
  server = builder.BuildAndStart();
  // A failed bind leaves port at 0, hence the second test.
  if (!server || port == 0) throw std::runtime_error("cannot start the API server");
  // Callers are checked by the connection that leads to this port, as the service does.
  set_api_caller_server_port(static_cast<uint16_t>(port));
  grpc::ChannelArguments args;
  // Keeps a proxy set in the environment from capturing the loopback connection.
  args.SetInt("grpc.enable_http_proxy", 0);
  stub = zvapi::ZolvaAPI::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

ServiceHarness::~ServiceHarness() {
  if (service) service->Shutdown();
  // Calls still running after 5 seconds are cancelled, so a stuck one cannot block the teardown
  // for good.
  if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  set_api_caller_server_port(0);
  stub.reset();
  // The server holds only a raw pointer to the registered service, so it has to go first.
  server.reset();
  service.reset();
  kernel.reset();
  config.reset();
  reset_singletons();
  // Cleared before the emulator is destroyed, or the runtime would keep a dangling pointer.
  gpu::set_runtime_override(nullptr);
  emulator.reset();
  machine.reset();
}

std::string ServiceHarness::native(const std::string& windows_path) const {
  return w32::native_path(windows_path);
}

std::string ServiceHarness::nvme_nqn(unsigned index) const {
  auto ctrls = simhost::list_nvme_controllers(*simhost::Machine::current());
  if (index >= ctrls.size()) throw std::runtime_error("no NVMe controller");
  return ctrls[index].config.subnqn;
}

zvapi::PhysicalDriveConfig ServiceHarness::nvme_config(int32_t pd_id, unsigned index) const {
  zvapi::PhysicalDriveConfig c;
  c.set_pd_id(pd_id);
  c.set_dg_id(-1);
  // An NVMe drive is identified by its controller's NQN, so this guid matches the simulated
  // controller at index.
  c.set_guid(nvme_nqn(index));
  c.set_pd_type(zvapi::PDT_NVME_PCI);
  // All 64 bits set, the largest uint64_t value.
  c.set_rebuild_pos(~0ull);
  return c;
}

std::string ServiceHarness::scsi_path(unsigned index) const {
  auto d =
      simhost::find_disk_by_id(*simhost::Machine::current(), "scsi:scsi" + std::to_string(index));
  if (!d) throw std::runtime_error("no SCSI disk " + std::to_string(index));
  return d->interface_path;
}

std::string ServiceHarness::scsi_wwid(unsigned index) const {
  std::string wwid, model;
  uint64_t size = 0;
  bool hdd = false;
  // A negative result means failure. The call also fills model, size and hdd, which are dropped
  // here.
  if (scsi_get_dev_info(scsi_path(index), wwid, model, size, hdd) < 0)
    throw std::runtime_error("cannot read the WWID of SCSI disk " + std::to_string(index));
  return wwid;
}

std::unique_ptr<grpc::ClientContext> client_context(int seconds) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // The deadline is a point in time that starts running here, not at the call. gRPC allows one
  // call per context, so make a new one for each.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return ctx;
}

}  // namespace zolva::testing
