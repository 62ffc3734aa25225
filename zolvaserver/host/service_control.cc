#include "zolvaserver/host/service_control.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "scm/dispatcher.h"
#include "w32/w32.h"
#include "zolvaserver/host/device_event_window.h"
#include "zolvaserver/host/device_events.h"
#include "zolvaserver/host/host_state.h"
#include "zolvaserver/host/service_body.h"

namespace zolva {

namespace {

std::atomic<int64_t> preshutdown_step_ms{1000};
// Set while a stop path runs, so that a second stop cannot reach a service being taken
// down.
std::atomic<bool> stop_in_progress{false};

// Sets the pre-shutdown timeout; logs and goes on when any step fails.
void set_preshutdown_timeout() {
  w32::SC_HANDLE manager = w32::OpenSCManagerW(nullptr, nullptr, w32::SC_MANAGER_ALL_ACCESS);
  w32::SC_HANDLE service = manager != nullptr
                               ? w32::OpenServiceW(manager, kServiceNameW, w32::SERVICE_ALL_ACCESS)
                               : nullptr;
  w32::SERVICE_PRESHUTDOWN_INFO info{kPreshutdownTimeoutMs};
  if (service == nullptr ||
      !w32::ChangeServiceConfig2W(service, w32::SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
    spdlog::error("ChangeServiceConfig2 failed, LastError={}", w32::GetLastError());
  if (service != nullptr) w32::CloseServiceHandle(service);
  if (manager != nullptr) w32::CloseServiceHandle(manager);
}

}  // namespace

void set_preshutdown_step(std::chrono::milliseconds step) {
  preshutdown_step_ms = step.count();
}

void reset_service_control_for_tests() {
  stop_in_progress = false;
  preshutdown_step_ms = 1000;
}

bool InstallService() {
  w32::WCHAR path[260];
  if (w32::GetModuleFileNameW(nullptr, path, 260) == 0 ||
      w32::GetLastError() == w32::ERROR_INSUFFICIENT_BUFFER) {
    spdlog::error("Cannot install service: {}", w32::GetLastError());
    return false;
  }
  w32::SC_HANDLE manager = w32::OpenSCManagerW(nullptr, nullptr, w32::SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    spdlog::error("OpenSCManager failed: {}", w32::GetLastError());
    return false;
  }
  const w32::wstring command = W("\"") + w32::wstring(path) + W("\"");
  w32::SC_HANDLE service = w32::CreateServiceW(
      manager, kServiceNameW, kServiceNameW, w32::SERVICE_ALL_ACCESS,
      w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_DEMAND_START, w32::SERVICE_ERROR_NORMAL,
      command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service == nullptr) {
    spdlog::error("CreateService failed: {}", w32::GetLastError());
    w32::CloseServiceHandle(manager);
    return false;
  }
  spdlog::info("Service installed successfully");
  w32::CloseServiceHandle(service);
  w32::CloseServiceHandle(manager);
  return true;
}

bool UninstallService() {
  w32::SC_HANDLE manager = w32::OpenSCManagerW(nullptr, nullptr, w32::SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    std::printf("OpenSCManager failed (%d)\n", static_cast<int>(w32::GetLastError()));
    std::fflush(stdout);
    return false;
  }
  w32::SC_HANDLE service = w32::OpenServiceW(manager, kServiceNameW, w32::DELETE);
  if (service == nullptr) {
    std::printf("OpenService failed (%d)\n", static_cast<int>(w32::GetLastError()));
    std::fflush(stdout);
    w32::CloseServiceHandle(manager);
    return false;
  }
  const bool deleted = w32::DeleteService(service) != 0;
  if (!deleted)
    std::printf("DeleteService failed (%d)\n", static_cast<int>(w32::GetLastError()));
  else
    std::printf("Service deleted successfully\n");
  std::fflush(stdout);
  w32::CloseServiceHandle(service);
  w32::CloseServiceHandle(manager);
  return deleted;
}

int RunServiceDispatcher() {
  w32::WCHAR name[] = W("ZolvaServer");
  const w32::SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!w32::StartServiceCtrlDispatcherW(table)) {
    spdlog::error("StartServiceCtrlDispatcher failed: {}", w32::GetLastError());
    ReportServiceEvent(W("StartServiceCtrlDispatcher"));
    return 0;
  }
  // Linux: the service manager reads the outcome from the exit status.
  const auto code = simhost::last_stopped_exit_code();
  return code ? static_cast<int>(*code) : 0;
}

void ServiceMain(w32::DWORD /*argc*/, w32::LPWSTR* /*argv*/) {
  set_preshutdown_timeout();
  w32::SERVICE_STATUS_HANDLE handle =
      w32::RegisterServiceCtrlHandlerExW(kServiceNameW, ServiceCtrlHandler, nullptr);
  if (handle == nullptr) {
    spdlog::error("RegisterServiceCtrlHandlerEx failed: {}", w32::GetLastError());
    ReportServiceEvent(W("RegisterServiceCtrlHandlerEx"));
    return;
  }
  status_handle = handle;
  init_service_status();
  SetServiceState(w32::SERVICE_START_PENDING, 0, kStartWaitHint);
  if (ServiceBody* body = service_body()) {
    body->run();
  } else {
    // No server body linked in: nothing to run, so the service stops at once.
    spdlog::error("Service body missing");
    SetServiceState(w32::SERVICE_STOPPED, w32::ERROR_INVALID_FUNCTION, 0);
  }
}

w32::DWORD ServiceCtrlHandler(w32::DWORD control, w32::DWORD event_type, void* event_data,
                              void* /*context*/) {
  spdlog::debug("Service control: {}", control);
  switch (control) {
    case w32::SERVICE_CONTROL_STOP:
      StopService();
      break;
    case w32::SERVICE_CONTROL_INTERROGATE:
      if (!console_mode.load() && status_handle.load() != nullptr)
        SetServiceState(service_state.load(), 0, kProgressWaitHint);  // RUNNING sends hint 0
      break;
    case w32::SERVICE_CONTROL_DEVICEEVENT: {
      // Handed to the device-work thread, so that a stop is not queued behind device work.
      const auto* record = static_cast<const w32::DEV_BROADCAST_HDR*>(event_data);
      if (!post_device_work(event_type, record)) HandleDeviceEvent(event_type, record);
      break;
    }
    case w32::SERVICE_CONTROL_POWEREVENT:
      HandlePowerEvent(event_type, event_data);
      break;
    case w32::SERVICE_CONTROL_PRESHUTDOWN:
      PreshutdownService();
      break;
    default:
      break;
  }
  return w32::NO_ERROR;
}

void StopService() {
  if (stop_in_progress.exchange(true)) return;  // a second stop while one runs
  ServiceBody* body = service_body();
  // The stop goes ahead of the device work queued before it: the event being handled ends,
  // no further one begins while the stop is decided, and once it is taken none runs at all.
  hold_device_work();
  if (body != nullptr && !body->prepare_shutdown()) {
    stop_in_progress = false;  // refused: a later stop may try again
    release_device_work();
    return;
  }
  drop_device_work();
  SetServiceState(w32::SERVICE_STOP_PENDING, 0, kStopWaitHint);
  UnregisterDeviceEvents();
  if (body != nullptr) body->shutdown_server();
  // stop_in_progress stays set: the server is going down and a second stop must not
  // reach it.
}

void PreshutdownService() {
  // A stop already under way (or done) takes the service down without this progress: reports
  // now would follow its STOPPED, and the system would wait for them.
  if (stop_in_progress.load()) return;
  SetServiceState(w32::SERVICE_STOP_PENDING, 0, kProgressWaitHint);
  for (int i = 0; i < kPreshutdownSteps; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(preshutdown_step_ms.load()));
    SetServiceState(w32::SERVICE_STOP_PENDING, 0, kProgressWaitHint);
  }
  StopService();
}

w32::BOOL ConsoleCtrlHandler(w32::DWORD ctrl_type) {
  switch (ctrl_type) {
    case w32::CTRL_C_EVENT:
    case w32::CTRL_CLOSE_EVENT:
    case w32::CTRL_LOGOFF_EVENT:
    case w32::CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return w32::TRUE;  // Ctrl-Break: acknowledged only
  }
  if (stop_in_progress.exchange(true)) return w32::TRUE;
  ServiceBody* body = service_body();
  hold_device_work();  // as StopService: the stop goes ahead of queued device work
  if (body != nullptr && !body->prepare_shutdown()) {
    spdlog::warn("prepare shutdown failed");
    stop_in_progress = false;
    release_device_work();
    return w32::TRUE;
  }
  drop_device_work();
  // No report in console mode, but the state tells a start-up still under way not to wait.
  SetServiceState(w32::SERVICE_STOP_PENDING, 0, kStopWaitHint);
  if (body != nullptr) body->shutdown_server();
  return w32::TRUE;
}

}  // namespace zolva
