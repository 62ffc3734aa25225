// Shared parts of the simulated Windows surface: the machine of the call, the handle table and
// the kinds of object a handle can name. Not for use outside simhost.
//
// Later parts of simhost (disks, the kernel driver, events) add kinds by deriving from Object
// and registering a device opener (register_device_opener), which CreateFile consults for
// "\\.\..." and "\\?\..." paths.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simhost/machine/faults.h"
#include "simhost/machine/machine.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/types.h"

namespace w32::detail {

// The machine this process runs on, or nullptr after printing (once per process and reason)
// why there is none; callers then fail with ERROR_NOT_READY.
std::shared_ptr<const simhost::Machine> machine();
// The same for calls that map paths alone (native_path, SHGetSpecialFolderPathA): the machine
// with host.json's "windows" member (Machine::current_windows), so that a program that only
// needs paths does not parse every device of host.json. Use only its windows folders, root,
// state and journal.
std::shared_ptr<const simhost::Machine> path_machine();

// Sets the last error and returns FALSE, for the one-line failure paths of BOOL calls.
inline BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

class Object {
 public:
  virtual ~Object() = default;
  virtual const char* kind() const = 0;
  // Each returns a Windows error number (0 on success).
  virtual DWORD read(void* buf, DWORD size, DWORD* done, const uint64_t* offset);
  virtual DWORD write(const void* buf, DWORD size, DWORD* done, const uint64_t* offset);
  virtual DWORD seek(int64_t distance, DWORD method, uint64_t* position);
  virtual DWORD size(uint64_t* bytes);
  virtual DWORD flush();
  virtual DWORD numa_node(USHORT* node);
  // WaitForSingleObject: WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with *error set.
  virtual DWORD wait(DWORD timeout_ms, DWORD* error);
  // The Linux file descriptor behind the object, or -1 (device code uses it for pread/pwrite).
  virtual int native_fd() const { return -1; }
  // GetFileType's answer: FILE_TYPE_DISK, FILE_TYPE_CHAR, FILE_TYPE_PIPE or FILE_TYPE_UNKNOWN.
  virtual DWORD file_type() const { return FILE_TYPE_UNKNOWN; }
  // The device a handle names, for DEV_BROADCAST_HANDLE notifications: custom events posted
  // with simhost::post_custom_event(m, name, ...) reach handle filters on objects whose
  // device_name() equals name (case-insensitively, without a "\\.\" prefix). Empty: none.
  virtual std::string device_name() const { return {}; }
};

struct HandleEntry {
  std::shared_ptr<Object> object;
  bool inheritable = false;
};

HANDLE add_handle(std::shared_ptr<Object> object, bool inheritable = false);
std::optional<HandleEntry> find_handle(HANDLE h);
template <class T>
std::shared_ptr<T> find_as(HANDLE h) {
  auto e = find_handle(h);
  return e ? std::dynamic_pointer_cast<T>(e->object) : nullptr;
}
bool remove_handle(HANDLE h);

// The process id of a handle from OpenProcess (security.cc); none for another handle.
std::optional<DWORD> opened_process_id(HANDLE h);
// Whether the process of that id still runs (it has not ended and is no zombie).
bool process_runs(DWORD pid);

// A device path ("\\.\PHYSICALDRIVE0", "\\?\scsi#disk&..."): `name` is what follows the four
// prefix characters. An opener returns nullptr with *error = ERROR_FILE_NOT_FOUND when the name is
// not its, or the object, or nullptr with another error. Openers are asked in registration order.
struct DeviceOpen {
  const simhost::Machine& machine;
  std::string name;
  DWORD access, share, disposition, flags;
  std::shared_ptr<const simhost::Machine> shared_machine;  // the same machine, for objects to keep
};
using DeviceOpener = std::function<std::shared_ptr<Object>(const DeviceOpen&, DWORD* error)>;
void register_device_opener(DeviceOpener opener);
std::vector<DeviceOpener> device_openers();

// Windows error number for a Linux errno.
DWORD from_errno(int e);

// UTF-16 <-> UTF-8 without Windows call semantics (invalid input becomes U+FFFD).
std::string narrow(std::u16string_view s);
std::u16string widen(std::string_view s);
// Decodes one UTF-8 sequence at s[i] into *cp; its length, or 0 when it is not valid UTF-8.
size_t decode_utf8(std::string_view s, size_t i, uint32_t* cp);
// "0x104": v in lower-case hexadecimal, as the journal writes numbers of flags and handles.
std::string hex_text(uint64_t v);
// hex_text of a handle's value.
std::string handle_text(HANDLE h);

// Journal one call (no-op without a machine).
void record(const simhost::Machine* m, std::string_view call, const nlohmann::json& args,
            const nlohmann::json& result);

}  // namespace w32::detail
