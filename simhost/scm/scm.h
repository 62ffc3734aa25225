#pragma once

// The service-control port: the Windows service-status and event-log calls that the
// service host makes, with their Windows names, constants and error numbers. The calls
// go to the process's ScmBackend (scm_backend.h): on Linux a systemd notify socket and
// syslog, in tests a recording backend.

#include <cstddef>
#include <cstdint>

#include "simhost/w32/errors.h"
#include "simhost/w32/types.h"

namespace w32 {

using PSID = void*;

struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);
static_assert(offsetof(SERVICE_STATUS, dwWaitHint) == 24);

// Service types.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

// Current states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls accepted.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Control codes.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

// Event-log entry types.
inline constexpr WORD EVENTLOG_SUCCESS = 0x0;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x1;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x2;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x4;

// Error numbers of the service-control calls beyond errors.h (set through SetLastError).
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

// Sends one status report. FALSE with ERROR_INVALID_HANDLE for a null handle or a null
// record.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

// Opens an event source; null when it cannot be registered. `server` must be null (the
// local machine).
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);

// Writes one event-log entry with `num_strings` insertion texts.
BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user,
                  WORD num_strings, DWORD data_size, LPCWSTR* strings, LPVOID raw_data);

BOOL DeregisterEventSource(HANDLE event_log);

}  // namespace w32
