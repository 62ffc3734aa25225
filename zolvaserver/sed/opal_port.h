// The Opal transport's control port over the kernel-driver handle.
#pragma once

#include <memory>

#include "zolvaserver/platform/zolva_handle.h"
#include "zolvaserver/sed/opal_control_port.h"

namespace zolva {

// A thread-safe port: each request gets its own event and OVERLAPPED and is waited for
// (GetOverlappedResult when the driver answers ERROR_IO_PENDING). Valid while the handle is
// neither NULL nor INVALID_HANDLE_VALUE.
std::shared_ptr<OpalControlPort> make_opal_port(std::shared_ptr<ZolvaHandle> handle);

}  // namespace zolva
