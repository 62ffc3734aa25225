#pragma once

// Linux details of the service dispatcher and the console control of scm.h.
//
// Controls reach the control thread as signals: STOP is SIGTERM (PRESHUTDOWN while the
// system is stopping), PRESHUTDOWN is SIGPWR, INTERROGATE is SIGUSR1, and SIGINT is STOP
// too. The signals are served through a signalfd, so they must be blocked in every thread:
// call block_control_signals() first thing in main, before any thread exists.

#include <cstdint>
#include <optional>
#include <vector>

#include "scm/scm.h"

namespace simhost {

// Blocks SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPWR and SIGUSR1 in the calling thread (and
// so in every thread it starts afterwards).
void block_control_signals();

// Ignores SIGPIPE in the whole process: a write to a closed pipe or socket (the console's
// output read by a program that has ended, a client gone) fails with EPIPE instead of ending the
// process, so that a stop stays orderly.
void ignore_broken_pipes();

// The control a signal stands for under the dispatcher; 0 for a signal that is no control.
w32::DWORD control_for_signal(int signal, bool system_stopping);

// The console control event a signal stands for in console mode; -1 for none.
int console_event_for_signal(int signal);

// Queues one control for the running service's handler; it runs on the control thread.
// Device notifications registered for the service's status handle arrive this way. False
// when no dispatcher runs.
bool post_service_control(w32::DWORD control, w32::DWORD event_type,
                          std::vector<uint8_t> event_data);

// The Win32 exit code of the last SERVICE_STOPPED report of this process, if any: the
// process exit status in service mode.
std::optional<w32::DWORD> last_stopped_exit_code();
// Records a status report (called by SetServiceStatus).
void note_status_report(const w32::SERVICE_STATUS& status);
// Forgets the recorded exit code (tests).
void reset_last_stopped_for_tests();

}  // namespace simhost
