#include "zolvaserver/host/run_server.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "w32/w32.h"
#include "zolvaserver/base/api_caller_check.h"
#include "zolvaserver/base/build_version.h"
#include "zolvaserver/base/shutdown_cleaner.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/runtime.h"
#include "zolvaserver/host/api_server.h"
#include "zolvaserver/host/command_line.h"
#include "zolvaserver/host/device_event_window.h"
#include "zolvaserver/host/device_events.h"
#include "zolvaserver/host/host_state.h"
#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/notify/zolva_api_v2_service.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/nvme_bind.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

constexpr uint32_t kMaxCpuCount = 128;

// The change-stream service of the running server (set and cleared with it), and the lock
// that keeps the stop path's shutdown call and the server's destruction apart.
std::atomic<ZolvaAPIV2Service*> active_v2_service{nullptr};
std::mutex server_lifetime_mutex;
// The calls in progress on the running server (server_lifetime_mutex).
std::shared_ptr<CallsInProgress> active_calls;
// Keeps the control thread's uses of active_service (the shutdown check, device events) and the
// service's release apart: a use holds it shared; clearing the pointer holds it exclusively, so
// it waits for a use under way, and every later one finds no service.
std::shared_mutex active_service_use;

void clear_active_service() {
  std::unique_lock<std::shared_mutex> lock(active_service_use);
  active_service = nullptr;
}

// Runs `use` on the active service, if there is one, with the service kept alive meanwhile.
template <class Use>
void with_active_service(Use use) {
  std::shared_lock<std::shared_mutex> lock(active_service_use);
  if (ZolvaService* service = active_service.load()) use(*service);
}

void report_stopped(w32::DWORD exit_code) {
  SetServiceState(w32::SERVICE_STOPPED, exit_code, 0);
}

// One service per machine: the machine-wide mutex of this name exists while a service runs.
constexpr const w32::WCHAR* kInstanceMutexName = W("Global\\ZolvaServer");

// The instance mutex, or null after logging why this process may not serve.
w32::HANDLE take_instance_mutex() {
  w32::HANDLE h = w32::CreateMutexW(nullptr, w32::FALSE, kInstanceMutexName);
  const w32::DWORD error = w32::GetLastError();
  if (h != nullptr && error != w32::ERROR_ALREADY_EXISTS) return h;
  if (h != nullptr) {
    w32::CloseHandle(h);
    spdlog::error("Another Zolva Server is already running on this machine; this one exits");
  } else {
    spdlog::error("Failed to create the Zolva Server instance mutex: {}", error);
  }
  return nullptr;
}

}  // namespace

void BindConfiguredDrives() {
  std::shared_ptr<ZolvaConfig> config = load_zolva_config();
  if (!config) return;
  std::vector<std::string> guids;
  for (const auto& [id, pd] : config->conf().pd_map_v3()) guids.push_back(pd.guid());
  zolva_os_nvme_bind_list(guids);
}

namespace {

// What one run of the server holds. Each start-up step registers its undo action on `cleaner`;
// the actions refer to the members above it, so it is declared last (and goes first).
struct ServerRun {
  std::shared_ptr<ZolvaHandle> kernel;
  std::shared_ptr<ZolvaConfig> config;
  std::shared_ptr<ZolvaService> service;
  std::unique_ptr<ZolvaAPIV2Service> v2_service;
  std::shared_ptr<CallsInProgress> calls = std::make_shared<CallsInProgress>();
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<ShutdownCleaner> cleaner = std::make_unique<ShutdownCleaner>();

  // Takes everything down, newest first, then reports the stop: RunServer's `result`.
  int32_t stop(w32::DWORD exit_code, int32_t result) {
    cleaner.reset();
    report_stopped(exit_code);
    return result;
  }
};

// The kernel interface and the stored configuration: 0, or RunServer's result after the stop.
int32_t open_kernel_and_config(ServerRun& run) {
  run.kernel = OpenKernelInterface();
  if (!run.kernel) {
    spdlog::error("Failed to open zolva kernel interface");
    return run.stop(w32::ERROR_DEV_NOT_EXIST, -19);
  }
  run.cleaner->add([&run] { run.kernel.reset(); });  // 1
  spdlog::info("Zolva Server starting v{}... (PID: {})", build_version, w32::GetCurrentProcessId());

  std::string driver_version;
  if (ioctl_get_version(run.kernel, driver_version) == 0)
    spdlog::info("zolva kernel driver version: {}", driver_version);

  run.config = load_zolva_config();
  if (!run.config) {
    spdlog::error("Failed to initialize zolva config");
    spdlog::error(
        "The drives' copies hold the configuration: stop the service and rebuild "
        "zolva.conf with `zolvactl restore config`");
    return run.stop(6, -9);
  }
  return 0;
}

// NVML serves the GPU set-up of the initialisation: initialised once per run, shut down after
// the service is gone. A failure leaves the GPU set-up to fail and say so.
void start_nvml(ServerRun& run) {
  const gpu::nvmlReturn_t nvml = gpu::runtime().nvmlInit_v2();
  if (nvml != gpu::NVML_SUCCESS) {
    spdlog::error("Failed to initialize NVML: {}", gpu::runtime().nvmlErrorString(nvml));
  } else {
    run.cleaner->add([] { gpu::runtime().nvmlShutdown(); });
  }
}

// The management service and the change-stream service, the device-work thread (and console
// mode's device-event window), the service's initialisation and the device notifications:
// 0, or RunServer's result after the stop.
int32_t start_services(ServerRun& run, uint32_t cpu_count) {
  std::shared_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::GetInstance();
  service_knobs().init_settle = init_settle_from_env();
  run.service = std::make_shared<ZolvaService>(run.kernel, run.config, notifier, cpu_count);
  active_service = run.service.get();
  run.cleaner->add([&run] {  // 2
    clear_active_service();
    run.service.reset();
  });

  run.v2_service = std::make_unique<ZolvaAPIV2Service>(notifier, run.service);
  active_v2_service = run.v2_service.get();
  run.cleaner->add([&run] {  // 3
    active_v2_service = nullptr;
    run.v2_service.reset();
  });

  const bool service_mode = status_handle.load() != nullptr;
  // Device events are handled on a thread of their own in both modes, the device-work thread:
  // the service's control handler, or console mode's hidden window, hands them to it.
  start_device_work_thread();
  if (!service_mode) start_device_event_window_thread(run.kernel->native_handle());

  run.service->Initialize();
  run.cleaner->add([&run] {  // 4
    // Events still queued for the control thread must not reach a service going down (nor,
    // once the last owner below has let go, a freed one).
    clear_active_service();
    if (run.service) run.service->Shutdown();
    run.service.reset();
  });

  if (service_mode && !RegisterDeviceEvents(run.kernel->native_handle())) {
    spdlog::error("Failed to register device interface notify");
    stop_device_event_window_thread();
    return run.stop(6, -22);  // take everything down first, then report
  }
  run.cleaner->add([] { UnregisterDeviceEvents(); });  // 5
  return 0;
}

// The API server on the configured port: 0, or kApiServerFailed after the stop.
int32_t start_api_server(ServerRun& run) {
  const int32_t port = api_port.load();
  const std::string address = api_address(port);
  std::string error = "port out of range (1 to 65535)";
  if (valid_api_port(port)) {
    // Callers are checked by the connection that leads to this port.
    set_api_caller_server_port(static_cast<uint16_t>(port));
    run.server =
        build_api_server(address, {run.service.get(), run.v2_service.get()}, run.calls, error);
  }
  if (!run.server) {
    spdlog::error("Failed to start API server on {}: {}", address, error);
    stop_device_event_window_thread();
    spdlog::info("Shutting down...");
    return run.stop(kApiServerFailedExitCode, kApiServerFailed);
  }
  {
    std::lock_guard<std::mutex> lock(server_lifetime_mutex);
    active_calls = run.calls;
    active_server = run.server.get();
  }
  run.cleaner->add([&run] {  // 6
    std::lock_guard<std::mutex> lock(server_lifetime_mutex);
    active_server = nullptr;
    active_calls.reset();
    run.server.reset();
  });
  spdlog::info("Server listening on {}", address);
  return 0;
}

}  // namespace

int32_t RunServer() {
  w32::HANDLE instance = take_instance_mutex();
  if (instance == nullptr) {
    report_stopped(w32::ERROR_SERVICE_ALREADY_RUNNING);
    return kAnotherInstanceRunning;
  }
  ServerRun run;
  run.cleaner->add([instance] { w32::CloseHandle(instance); });  // 0: held to the very end
  reset_nvme_qps();
  if (int32_t rc = open_kernel_and_config(run)) return rc;

  const int cpus = ioctl_get_cpu_nr(run.kernel).value();
  spdlog::info("System have {} cpus", cpus);
  const uint32_t cpu_count = std::min(static_cast<uint32_t>(cpus), kMaxCpuCount);
  start_nvml(run);
  if (int32_t rc = start_services(run, cpu_count)) return rc;

  BindConfiguredDrives();
  // The drives are on the system's drivers now: copies left by an earlier configuration are
  // reported before the first call can be served.
  if (run.config->made_without_file()) run.service->report_unrestored_copies();
  if (!run.config->damage_notice().empty())
    run.service->report_config_damage(run.config->damage_notice());
  if (int32_t rc = start_api_server(run)) return rc;

  if (service_state.load() == w32::SERVICE_START_PENDING) {
    SetServiceState(w32::SERVICE_RUNNING, 0, 0);
    run.server->Wait();
  }

  stop_device_event_window_thread();
  spdlog::info("Shutting down...");
  return run.stop(0, 0);
}

int32_t ZolvaServerBody::run() {
  return RunServer();
}

bool ZolvaServerBody::prepare_shutdown() {
  bool ready = true;
  with_active_service([&](ZolvaService& service) { ready = service.PrepareShutdown(); });
  return ready;
}

void ZolvaServerBody::shutdown_server() {
  std::lock_guard<std::mutex> lock(server_lifetime_mutex);
  if (ZolvaAPIV2Service* v2 = active_v2_service.load()) v2->Stop();
  if (grpc::Server* server = active_server.load())
    ShutdownServer(*server, *active_calls, shutdown_grace_from_env());
}

void ZolvaServerBody::handle_pd_error(uint32_t event_code, const std::string& nqn) {
  with_active_service([&](ZolvaService& service) { service.handle_driver_event(event_code, nqn); });
}

void ZolvaServerBody::handle_disk_removed(const std::string& device_path) {
  with_active_service([&](ZolvaService& service) { service.handle_disk_removed(device_path); });
}

void ZolvaServerBody::handle_nvme_subsys_added(const std::string& identity) {
  with_active_service([&](ZolvaService& service) { service.handle_nvme_subsys_added(identity); });
}

void ZolvaServerBody::handle_disk_added(const std::string& device_path) {
  with_active_service([&](ZolvaService& service) { service.handle_disk_added(device_path); });
}

ErrnoResult ZolvaServerBody::identify_disk(const std::string& device_path, std::string& identity) {
  int32_t kind = 0;
  return get_disk_identity(device_path, identity, kind);
}

}  // namespace zolva
