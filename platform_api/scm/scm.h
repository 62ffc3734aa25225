#pragma once

// The service-control port: the Windows service-status and event-log calls that the
// service host makes, with their Windows names, constants and error numbers. The calls
// go to the process's ScmBackend (scm_backend.h): on Linux a systemd notify socket and
// syslog, in tests a recording backend.

#include <cstddef>
#include <cstdint>

#include "w32/errors.h"
#include "w32/types.h"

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

// Power events (the event type of SERVICE_CONTROL_POWEREVENT).
inline constexpr DWORD PBT_APMSUSPEND = 4;
inline constexpr DWORD PBT_APMRESUMESUSPEND = 7;

// Event-log entry types.
inline constexpr WORD EVENTLOG_SUCCESS = 0x0;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x1;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x2;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x4;

// Error numbers of the service-control calls beyond errors.h (set through SetLastError).
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;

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

// ---- Service configuration (the Linux backend keeps a systemd unit, service_unit.h) ----

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr DWORD DELETE = 0x10000;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x2;

inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

inline constexpr DWORD SERVICE_CONFIG_PRESHUTDOWN_INFO = 7;
struct SERVICE_PRESHUTDOWN_INFO {
  DWORD dwPreshutdownTimeout;  // milliseconds
};

// Opens the service control manager of the local machine (`machine` and `database` must
// be null). Never fails on Linux unless the arguments are wrong.
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);

// Creates the service: writes its systemd unit (service_unit.h). `binary_path` is the
// Windows-style command line: the program path, in quotation marks when it holds blanks.
// Fails with ERROR_SERVICE_EXISTS when the unit exists, ERROR_INVALID_PARAMETER for a path
// holding control characters or not absolute, ERROR_INVALID_NAME for another name than a
// plain one, and the mapped errno when the unit cannot be written. Load-order group, tag,
// dependencies and account must be null (LocalSystem).
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name,
                         DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCWSTR binary_path, LPCWSTR load_order_group, LPDWORD tag_id,
                         LPCWSTR dependencies, LPCWSTR start_name, LPCWSTR password);

// Opens an installed service; ERROR_SERVICE_DOES_NOT_EXIST when its unit is absent.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD access);

// Removes the service's unit. ERROR_ACCESS_DENIED unless opened with DELETE access.
BOOL DeleteService(SC_HANDLE service);

// SERVICE_CONFIG_PRESHUTDOWN_INFO only: the unit's TimeoutStopSec becomes the timeout in
// seconds (rounded up). ERROR_INVALID_PARAMETER for another level or a null info.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info);

BOOL CloseServiceHandle(SC_HANDLE handle);

// The full path of the running program (module must be null), as UTF-16: on Linux the
// target of /proc/self/exe. Returns the length without the terminator; when the buffer is
// too small the text is cut, terminated, and ERROR_INSUFFICIENT_BUFFER set.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// ---- Dispatcher and control handler (dispatcher.h has the Linux details) ----

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, LPVOID event_data,
                                        LPVOID context);

// Runs the first service of `table` (a table ending with a null entry): its ServiceMain on
// a new service thread, while the calling thread becomes the control thread that serves
// controls until ServiceMain returns. FALSE with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// (1063) when the process was not started by the service manager (Linux: NOTIFY_SOCKET
// unset), ERROR_SERVICE_ALREADY_RUNNING when a dispatcher already runs.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);

// Registers the control handler of the running service; ERROR_SERVICE_NOT_IN_EXE outside a
// dispatcher, ERROR_SERVICE_DOES_NOT_EXIST for another name than the dispatched one.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context);

// ---- Console control (console mode: SIGINT is Ctrl-C) ----

inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);

// Adds (add TRUE) or removes a console control handler. Handlers run on the console
// thread, the newest first, until one returns TRUE. SIGINT is CTRL_C_EVENT, SIGQUIT
// CTRL_BREAK_EVENT, SIGHUP CTRL_CLOSE_EVENT, SIGTERM CTRL_SHUTDOWN_EVENT; the signals must
// be blocked in every thread (simhost::block_control_signals at the start of main).
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

}  // namespace w32
