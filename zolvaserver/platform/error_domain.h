// The error domains of the integer results below the service, one name per domain, so that a
// signature says which numbers it gives and a caller never has to ask a comment whether -5 is
// "access denied" or "I/O error":
//
//   WinResult     0 or a negated Windows error (-2 ERROR_FILE_NOT_FOUND, -5 ERROR_ACCESS_DENIED,
//                 -222 ERROR_BAD_FILE_TYPE, ...): the file, disk and registry helpers
//   ErrnoResult   0 or a negative errno-style number (-1 generic, -2 nothing found, -5 I/O
//                 failed, -22 invalid, ...): the driver, NVMe and device-path calls
//   SqliteResult  0 or a negated SQLite result code (-SQLITE_BUSY, -SQLITE_CORRUPT, ...;
//                 extended codes included, all above -0x10000): the event store, whose
//                 add_event gives -2 also for an event code it does not know
//
// They are aliases of int, so that results pass on unchanged; a function that must give more
// than one domain gives a named result instead (a struct or an enum of its own reasons).
#pragma once

#include <cstdint>

namespace zolva {

using WinResult = int;
using ErrnoResult = int;
using SqliteResult = int;

// The result of a failed Windows call with error `windows_error` (GetLastError's number).
constexpr WinResult win_result(uint32_t windows_error) {
  return -static_cast<int>(windows_error);
}
// The Windows error number of a failed result.
constexpr uint32_t win_error_of(WinResult result) {
  return static_cast<uint32_t>(-result);
}

// The errno-style result of a failed Windows call, for the operations that give errno-style
// results yet begin with an open or another Windows call (the Windows error itself is logged
// where it is met): nothing there (file, path or device not found) -2, access denied -13, in
// use (sharing violation) -16, no memory -12, an invalid parameter or name -22; any other
// error -5 (I/O failed).
constexpr ErrnoResult errno_result_of_windows(uint32_t windows_error) {
  switch (windows_error) {
    case 2:     // ERROR_FILE_NOT_FOUND
    case 3:     // ERROR_PATH_NOT_FOUND
    case 55:    // ERROR_DEV_NOT_EXIST
    case 433:   // ERROR_NO_SUCH_DEVICE
    case 1167:  // ERROR_DEVICE_NOT_CONNECTED
      return -2;
    case 5:  // ERROR_ACCESS_DENIED
      return -13;
    case 32:  // ERROR_SHARING_VIOLATION
      return -16;
    case 8:   // ERROR_NOT_ENOUGH_MEMORY
    case 14:  // ERROR_OUTOFMEMORY
      return -12;
    case 87:   // ERROR_INVALID_PARAMETER
    case 123:  // ERROR_INVALID_NAME
      return -22;
    default:
      return -5;
  }
}

}  // namespace zolva
