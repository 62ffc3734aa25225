/*
 * Keeps the host's shared state and turns each state change into a status report or an event-log
 * entry. SetServiceState fills one lasting record under status_lock and sends it, so fields it
 * does not touch, such as the service type, carry over from one report to the next.
 * ReportServiceEvent uses none of that state.
 */
#include "zolvaserver/host/host_state.h"

#include <string>

#include "w32/w32.h"

namespace zolva {

std::atomic<int32_t> api_port{kDefaultApiPort};
std::atomic<ZolvaService*> active_service{nullptr};
std::atomic<grpc::Server*> active_server{nullptr};
std::atomic<bool> console_mode{false};
std::atomic<w32::DWORD> service_state{w32::SERVICE_STOPPED};
std::atomic<w32::SERVICE_STATUS_HANDLE> status_handle{nullptr};

namespace {

std::mutex status_lock;
w32::SERVICE_STATUS service_status{
    w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_STOPPED, 0, 0, 0, 0, 0};
w32::DWORD checkpoint_counter = 1;  // guarded by status_lock; never reset

}  // namespace

void SetServiceState(w32::DWORD state, w32::DWORD win32_exit_code, w32::DWORD wait_hint) {
  std::lock_guard<std::mutex> lock(status_lock);
  // Stored before the early returns, so RunServer can test for SERVICE_START_PENDING in console
  // mode too. Those returns also come before the counter is touched, so an unsent state uses up no
  // check point.
  service_state.store(state);
  if (console_mode.load()) return;
  w32::SERVICE_STATUS_HANDLE handle = status_handle.load();
  if (handle == nullptr) return;

  service_status.dwCurrentState = state;
  service_status.dwWin32ExitCode = win32_exit_code;
  service_status.dwWaitHint = state == w32::SERVICE_RUNNING ? 0 : wait_hint;
  switch (state) {
    case w32::SERVICE_STOPPED:
      service_status.dwCheckPoint = 0;
      service_status.dwControlsAccepted = 0;
      break;
    case w32::SERVICE_START_PENDING:
    case w32::SERVICE_STOP_PENDING:
      // Takes the value, then advances: a first pending report carries 1, a RUNNING after it
      // carries 0, and the next pending one carries 2.
      service_status.dwCheckPoint = checkpoint_counter++;
      service_status.dwControlsAccepted = kAcceptedControls;
      break;
    case w32::SERVICE_RUNNING:
      service_status.dwCheckPoint = 0;
      service_status.dwControlsAccepted = kAcceptedControls;
      break;
    default:
      service_status.dwCheckPoint = checkpoint_counter++;
      service_status.dwControlsAccepted = 0;
      break;
  }
  // Sent with status_lock still held, so two threads cannot send their reports in the opposite
  // order to their check points.
  w32::SetServiceStatus(handle, &service_status);  // result not examined
}

void init_service_status() {
  std::lock_guard<std::mutex> lock(status_lock);
  service_status.dwServiceType = w32::SERVICE_WIN32_OWN_PROCESS;
  service_status.dwServiceSpecificExitCode = 0;
}

w32::SERVICE_STATUS service_status_snapshot() {
  std::lock_guard<std::mutex> lock(status_lock);
  return service_status;
}

w32::DWORD next_checkpoint() {
  std::lock_guard<std::mutex> lock(status_lock);
  // Only reads the counter; SetServiceState alone advances it.
  return checkpoint_counter;
}

void ReportServiceEvent(const w32::WCHAR* function_name) {
  const w32::DWORD error = w32::GetLastError();
  w32::HANDLE source = w32::RegisterEventSourceW(nullptr, kServiceNameW);
  if (source == nullptr) return;

  // "%s failed with %d" into a buffer of 80 wide characters.
  w32::wstring text = function_name != nullptr ? function_name : W("");
  text += W(" failed with ");
  // The cast makes codes from 0x80000000 up print as negative numbers: 0x80070005 gives
  // -2147024891.
  for (char c : std::to_string(static_cast<int32_t>(error))) text += static_cast<w32::WCHAR>(c);
  if (text.size() > 79) text.resize(79);

  // c_str() is taken after the last change to text, since a resize could invalidate the pointer.
  w32::LPCWSTR strings[2] = {kServiceNameW, text.c_str()};
  w32::ReportEventW(source, w32::EVENTLOG_ERROR_TYPE, 0, kServiceEventId, nullptr, 2, 0, strings,
                    nullptr);
  w32::DeregisterEventSource(source);
}

void reset_host_state_for_tests() {
  api_port = kDefaultApiPort;
  process_cleaner = nullptr;
  instance_lock = nullptr;
  active_service = nullptr;
  active_server = nullptr;
  console_mode = false;
  service_state = w32::SERVICE_STOPPED;
  status_handle = nullptr;
  std::lock_guard<std::mutex> lock(status_lock);
  service_status = {w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_STOPPED, 0, 0, 0, 0, 0};
  checkpoint_counter = 1;
}

}  // namespace zolva
