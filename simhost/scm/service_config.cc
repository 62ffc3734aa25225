// The service-configuration calls of scm.h over the systemd unit of service_unit.h.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scm/scm.h"
#include "simhost/machine/utf16.h"
#include "simhost/scm/service_unit.h"
#include "w32/w32.h"

namespace w32 {

// One type serves manager and service handles, and the flag tells them apart. The access mask is
// stored when the handle is made; DeleteService and ChangeServiceConfig2W test it later.
struct SC_HANDLE__ {
  bool manager;
  std::string name;  // service name (services only)
  DWORD access;
};

namespace {

// Folds errno values into the few Win32 errors used here; those not listed become
// ERROR_GEN_FAILURE.
DWORD errno_to_win32(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
      return ERROR_DISK_FULL;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// A plain service name: letters, digits, '_', '-', '.', not starting with '.'.
bool plain_name(const std::string& name) {
  // The name becomes part of a file path. With no '/' allowed and no leading '.', it cannot step
  // out of the unit folder, while "a..b" is still accepted.
  if (name.empty() || name.size() > 256 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_manager(SC_HANDLE handle) {
  return handle != nullptr && handle->manager;
}
bool valid_service(SC_HANDLE handle) {
  return handle != nullptr && !handle->manager;
}

// On failure `text` is left as it was.
bool read_text(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

// Writes `text` to `path` by temp file and rename; 0 or the Win32 error.
DWORD write_text(const std::string& path, const std::string& text) {
  std::error_code ec;
  // The result is ignored on purpose: if the folder could not be made, fopen below fails and
  // supplies the error.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The temp file sits beside the target, so the rename stays on one filesystem and replaces the
  // unit in one step. A reader sees either the old text or the whole new one.
  const std::string temp = path + ".tmp";
  FILE* file = std::fopen(temp.c_str(), "wb");
  if (file == nullptr) return errno_to_win32(errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Buffered data may reach the disk only at fclose, so a full disk can show up here. It runs even
  // after a short write, so the file is closed on each path.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because remove may overwrite errno.
    const int err = errno;
    std::remove(temp.c_str());
    return errno_to_win32(err);
  }
  return 0;
}

// Systemd's stop timeout for the service's default pre-shutdown allowance.
constexpr uint32_t kDefaultTimeoutStopSec = 120;

}  // namespace

// Contacts nothing: it only checks that the local default was asked for and records the access
// mask. The caller releases the handle with CloseServiceHandle.
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  if (machine != nullptr || database != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new SC_HANDLE__{true, {}, access};
}

// Runs all its checks before touching the disk, so a refused call leaves no unit behind. The start
// type and error control are accepted but have no effect.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name,
                         DWORD access, DWORD service_type, DWORD /*start_type*/,
                         DWORD /*error_control*/, LPCWSTR binary_path, LPCWSTR load_order_group,
                         LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR start_name,
                         LPCWSTR password) {
  if (!valid_manager(manager)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Options that the unit would not express are refused, not silently dropped. An empty dependency
  // list counts as none.
  if (service_name == nullptr || binary_path == nullptr ||
      service_type != SERVICE_WIN32_OWN_PROCESS || load_order_group != nullptr ||
      tag_id != nullptr || (dependencies != nullptr && dependencies[0] != 0) ||
      start_name != nullptr || password != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string name = simhost::utf16_to_utf8(service_name);
  if (!plain_name(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // A path in quotes is unwrapped, but text after the closing quote, as in "/opt/srv" -x, gives an
  // empty program, which the next check rejects.
  const std::string program = simhost::program_of_command_line(simhost::utf16_to_utf8(binary_path));
  if (!simhost::unit_path_acceptable(program)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string display = display_name != nullptr ? simhost::utf16_to_utf8(display_name) : name;
  // The added slash lets the path check serve for a display name. A line break in it would start a
  // new line in the unit, so such a name is replaced by the service name.
  if (!simhost::unit_path_acceptable("/" + display)) display = name;  // no control chars

  const std::string path = simhost::unit_path(name);
  std::error_code ec;
  // Needed because the rename in write_text would replace an existing unit.
  if (std::filesystem::exists(path, ec)) {
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  const DWORD error =
      write_text(path, simhost::unit_text(display, program, kDefaultTimeoutStopSec));
  if (error != 0) {
    SetLastError(error);
    return nullptr;
  }
  return new SC_HANDLE__{false, name, access};
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD access) {
  if (!valid_manager(manager)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (service_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string name = simhost::utf16_to_utf8(service_name);
  if (!plain_name(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::error_code ec;
  // Symlinks are followed, so a unit masked by a link to /dev/null is not a regular file and
  // counts as not existing.
  if (!std::filesystem::is_regular_file(simhost::unit_path(name), ec)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return new SC_HANDLE__{false, name, access};
}

// Removes the unit file only. The handle stays allocated and must still be closed.
BOOL DeleteService(SC_HANDLE service) {
  if (!valid_service(service)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((service->access & DELETE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::unlink(simhost::unit_path(service->name).c_str()) != 0) {
    // A vanished unit gets its own error here; the general mapping would report
    // ERROR_PATH_NOT_FOUND.
    SetLastError(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : errno_to_win32(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info) {
  if (!valid_service(service)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (info_level != SERVICE_CONFIG_PRESHUTDOWN_INFO || info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((service->access & SERVICE_CHANGE_CONFIG) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const DWORD ms = static_cast<SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout;
  // Rounds up so the service does not get less time than asked: 1500 ms gives 2 seconds, 1000
  // gives 1 and 0 gives 0. The 64-bit sum keeps values near the DWORD maximum from wrapping.
  const uint32_t seconds = static_cast<uint32_t>((uint64_t{ms} + 999) / 1000);
  const std::string path = simhost::unit_path(service->name);
  std::string text;
  if (!read_text(path, text)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  // An equal value leaves the file untouched and needs no write permission.
  if (simhost::unit_timeout_stop_sec(text) == seconds) return TRUE;  // already so
  const DWORD error = write_text(path, simhost::with_timeout_stop_sec(text, seconds));
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// Frees either kind of handle. A service handle holds no link to its manager, so the two can be
// closed in any order.
BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete handle;
  return TRUE;
}

// Answers only for the running program, which is what a null module means.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (module != nullptr || buffer == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::error_code ec;
  const std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const std::u16string wide = simhost::utf8_to_utf16(path);
  // `size` includes the terminating zero. A 10-unit path needs size 11; with size 10 the buffer
  // gets 9 units and a zero, and the return value 10 signals the cut.
  if (wide.size() >= size) {
    std::copy(wide.begin(), wide.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = 0;
  return static_cast<DWORD>(wide.size());
}

}  // namespace w32
