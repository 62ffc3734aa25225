#pragma once

// Process-wide values of the service host: the API port, the running management service and
// API server, and the service status reported to the service control manager (the process
// cleaner and the single-instance lock live in base/process_cleaner.h).
//
// Every value here is read and written from several threads (the service thread, the
// service-control thread, console-event threads), so each is an atomic; the status
// record and the check-point counter are guarded by the status lock, which serialises
// the reports so that each carries the state, check point and wait hint of one step.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "scm/scm.h"
#include "zolvaserver/base/process_cleaner.h"

namespace grpc {
class Server;
}

namespace zolva {

class ZolvaService;

inline constexpr int32_t kDefaultApiPort = 50056;
// Service name, display name and event-log source.
inline constexpr char kServiceName[] = "ZolvaServer";
inline constexpr w32::WCHAR kServiceNameW[] = W("ZolvaServer");
// Controls accepted while start-pending, running or stop-pending (0x141).
inline constexpr w32::DWORD kAcceptedControls =
    w32::SERVICE_ACCEPT_STOP | w32::SERVICE_ACCEPT_POWEREVENT | w32::SERVICE_ACCEPT_PRESHUTDOWN;
inline constexpr w32::DWORD kServiceEventId = 0xC0020001;

extern std::atomic<int32_t> api_port;
// Set by the start-up as soon as each exists; cleared by its undo action.
extern std::atomic<ZolvaService*> active_service;
extern std::atomic<grpc::Server*> active_server;
extern std::atomic<bool> console_mode;
extern std::atomic<w32::DWORD> service_state;  // SERVICE_* number; starts SERVICE_STOPPED
extern std::atomic<w32::SERVICE_STATUS_HANDLE> status_handle;

// Sets service_state and, unless console_mode is set and only when status_handle is set,
// reports it with SetServiceStatus: the wait hint is 0 for SERVICE_RUNNING; check point
// and accepted controls follow the state (stopped: 0/none; start- or stop-pending: next
// counter value/0x141; running: 0/0x141; other: next counter value/none).
void SetServiceState(w32::DWORD state, w32::DWORD win32_exit_code, w32::DWORD wait_hint);

// Sets the service type (SERVICE_WIN32_OWN_PROCESS) and a service-specific exit code of 0
// in the status record.
void init_service_status();

// A copy of the status record last filled (service type, state, check point, ...).
w32::SERVICE_STATUS service_status_snapshot();
// The check point the next pending report will carry.
w32::DWORD next_checkpoint();

// Writes one error entry "<function> failed with <last Win32 error>" (at most 79
// characters) to the event log of source "ZolvaServer"; skipped when the source cannot be
// registered. The error code is taken on entry, before the event-log calls can change it.
void ReportServiceEvent(const w32::WCHAR* function_name);

// Resets every value above to its initial state (tests).
void reset_host_state_for_tests();

}  // namespace zolva
