#pragma once

// Windows flavour of scm/dispatcher.h: the service control manager itself runs the
// dispatcher and delivers controls and console events on threads of its own, so the Linux
// details have nothing to do here.

#include <optional>

#include "windows/scm/scm.h"

namespace simhost {

// Controls arrive through the SCM and console events through SetConsoleCtrlHandler: nothing
// to block.
inline void block_control_signals() {}

// Windows has no SIGPIPE: a write to a closed pipe fails with ERROR_NO_DATA.
inline void ignore_broken_pipes() {}

// The SCM takes a stopped service's exit code from its last SERVICE_STOPPED report, not from
// the process exit status: none to hand back.
inline std::optional<w32::DWORD> last_stopped_exit_code() {
  return std::nullopt;
}

}  // namespace simhost
