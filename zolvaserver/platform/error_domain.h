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
// Each is a type of its own: a number (0, a literal, a named constant, a count) becomes a result
// of the domain the function names, compares with a number (`rc < 0`, `rc == -kEbusy`) and
// prints as one, yet a result passes into another domain or into a plain int only through
// value() or a named crossing below, so that a Windows error is never handed on as an
// errno-style one unawares. A function that must give more than one domain gives a named result
// instead (a struct or an enum of its own reasons).
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <iosfwd>

namespace zolva {

template <class Domain>
class DomainResult {
 public:
  constexpr DomainResult() = default;
  // 0 (or the count a function gives, as count_events) or a negative number of the domain.
  constexpr DomainResult(int value) : value_(value) {}  // NOLINT(google-explicit-constructor)

  constexpr int value() const { return value_; }

  friend constexpr bool operator==(const DomainResult&, const DomainResult&) = default;
  friend constexpr auto operator<=>(const DomainResult&, const DomainResult&) = default;

 private:
  int value_ = 0;
};

// A test's failure message shows a result as its number (googletest finds this by its argument).
template <class Domain>
void PrintTo(const DomainResult<Domain>& result, std::ostream* os) {
  *os << result.value();
}

struct WinDomain;
struct ErrnoDomain;
struct SqliteDomain;
using WinResult = DomainResult<WinDomain>;
using ErrnoResult = DomainResult<ErrnoDomain>;
using SqliteResult = DomainResult<SqliteDomain>;

// The errno-style numbers by name; a failure is the number negated (`return -kEinval;`). Up to
// 28 they are errno's own numbers; from 40 on they are this system's.
enum class Errno : int {
  kEperm = 1,              // generic failure
  kEnoent = 2,             // nothing found, nothing to do
  kEio = 5,                // input/output error (a failed control code)
  kEagain = 11,            // not now: try again later (a disk cannot be opened yet)
  kEnomem = 12,            // out of memory
  kEacces = 13,            // access denied
  kEbusy = 16,             // busy
  kEnodev = 19,            // no such device
  kEinval = 22,            // invalid argument or state
  kEnospc = 28,            // no free id left
  kEspawn = 40,            // a child process cannot be started
  kEalready = 103,         // already done, or not applicable in the current state
  kEnotsupKind = 129,      // not supported by the drive kind
  kEnotsupPlatform = 130,  // not supported on this platform
  kEtoobig = 132,          // a metadata read or write larger than its region
};
using enum Errno;

// The number of a failure with `e`: a result of any function that gives errno-style numbers.
constexpr int operator-(Errno e) {
  return -static_cast<int>(e);
}

// The result of a failed Windows call with error `windows_error` (GetLastError's number).
constexpr WinResult win_result(uint32_t windows_error) {
  return -static_cast<int>(windows_error);
}
// The Windows error number of a failed result.
constexpr uint32_t win_error_of(WinResult result) {
  return static_cast<uint32_t>(-result.value());
}

// A failed Windows call's result handed on, its number unchanged, as an errno-style result
// (-8 stays -8): only where the callers test the sign and print the number beside the Windows
// call's own log line, so that mapping it (errno_result_of_windows, below) would change only
// the figure an administrator is shown. Each place where an errno-style result may carry a
// Windows number says so by this name: the disk listing at the start of parse_wwid and of a
// fabric drive's set-up, and the stripe cache's zeroing of its cache disk.
constexpr ErrnoResult errno_result_keeping_windows_number(WinResult failure) {
  return failure.value();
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
      return -kEnoent;
    case 5:  // ERROR_ACCESS_DENIED
      return -kEacces;
    case 32:  // ERROR_SHARING_VIOLATION
      return -kEbusy;
    case 8:   // ERROR_NOT_ENOUGH_MEMORY
    case 14:  // ERROR_OUTOFMEMORY
      return -kEnomem;
    case 87:   // ERROR_INVALID_PARAMETER
    case 123:  // ERROR_INVALID_NAME
      return -kEinval;
    default:
      return -kEio;
  }
}

}  // namespace zolva

// A result prints as its number ("Failed to ...: -5").
template <class Domain>
struct fmt::formatter<zolva::DomainResult<Domain>> : fmt::formatter<int> {
  auto format(const zolva::DomainResult<Domain>& r, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(r.value(), ctx);
  }
};
