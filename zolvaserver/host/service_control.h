#pragma once

// Windows service control of zolva_server: install and removal, the dispatcher hand-over,
// ServiceMain, the control handler with its two-phase stop, pre-shutdown progress, and
// Ctrl-C in console mode. The server itself is reached through the service body
// (service_body.h).

#include <chrono>
#include <cstdint>

#include "scm/scm.h"

namespace zolva {

inline constexpr w32::DWORD kStartWaitHint = 120000;    // start-pending report
inline constexpr w32::DWORD kStopWaitHint = 120000;     // stop-pending report of a stop
inline constexpr w32::DWORD kProgressWaitHint = 60000;  // pre-shutdown and INTERROGATE
inline constexpr w32::DWORD kPreshutdownTimeoutMs = 120000;
inline constexpr int kPreshutdownSteps = 20;

// Creates the service "ZolvaServer" for this program; logs "Service installed
// successfully" or the failing step's line. True when created.
bool InstallService();

// Removes the service; its lines go to standard output ("Service deleted successfully").
// True when deleted.
bool UninstallService();

// Hands the process to the service dispatcher with the one-entry table of ServiceMain. On
// failure logs "StartServiceCtrlDispatcher failed: {}" and writes the event-log entry.
// Returns the process exit status: the Win32 exit code of the last SERVICE_STOPPED
// report when the service ran, else 0.
int RunServiceDispatcher();

// The service entry given to the dispatcher.
void ServiceMain(w32::DWORD argc, w32::LPWSTR* argv);

// The extended control handler; NO_ERROR for every control.
w32::DWORD ServiceCtrlHandler(w32::DWORD control, w32::DWORD event_type, void* event_data,
                              void* context);

// Console mode's handler: Ctrl-C, console close, log-off and system shutdown take the stop
// path (shutdown check included); Ctrl-Break is only acknowledged. TRUE always.
w32::BOOL ConsoleCtrlHandler(w32::DWORD ctrl_type);

// The stop path: shutdown check (a refusal changes nothing), stop-pending report with wait
// hint 120000, device notifications dropped, API server shut down. A stop that arrives
// while another one runs is ignored.
void StopService();

// The pre-shutdown progress: a stop-pending report with wait hint 60000 at once, then one
// after each of 20 steps (1 s each; tests shorten them), then the stop path.
void PreshutdownService();

// The length of one pre-shutdown step (tests shorten it).
void set_preshutdown_step(std::chrono::milliseconds step);

// Forgets a finished stop, so a test can stop again.
void reset_service_control_for_tests();

}  // namespace zolva
