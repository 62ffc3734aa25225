// Event objects, DeviceIoControl and overlapped completion.
//
// A device object answers control codes by also deriving from detail::ControlTarget (below).
// On a handle opened with FILE_FLAG_OVERLAPPED a target may choose to complete a request
// later: DeviceIoControl then fails with ERROR_IO_PENDING, the request runs on its own thread,
// and its end is reported through the OVERLAPPED (event signalled; GetOverlappedResult gives
// the bytes and the error), as on Windows.
#pragma once

#include <cstdint>

#include "w32/errors.h"
#include "w32/types.h"

namespace w32 {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);

namespace detail {

// One control request as the target sees it.
struct ControlRequest {
  DWORD code;
  const void* in;
  DWORD in_size;
  void* out;
  DWORD out_size;
};

class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  // Answers one request: the Windows error (0 on success); *returned gets the bytes written.
  virtual DWORD control(const ControlRequest& request, DWORD* returned) = 0;
  // True when this request, on an overlapped handle, completes later (the pending path).
  virtual bool completes_later(DWORD /*code*/) const { return false; }
  // True when the handle was opened with FILE_FLAG_OVERLAPPED.
  virtual bool opened_overlapped() const { return false; }
};

}  // namespace detail
}  // namespace w32
