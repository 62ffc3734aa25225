// The machine of the calls, the handle table, the last-error word and the standard handles.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "simhost/machine/utf16.h"
#include "simhost/w32/internal.h"
#include "simhost/w32/storage_devices.h"

namespace w32 {
namespace detail {

namespace {

// Prints why there is no machine, once per process and reason.
void say_no_machine(const simhost::MachineError& e) {
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> g(mutex);
  if (said.insert(e.what()).second) std::fprintf(stderr, "simhost: %s\n", e.what());
}

}  // namespace

// Turns the exception for a missing or unusable machine into a null pointer, which callers must
// test for. Other exceptions pass through.
std::shared_ptr<const simhost::Machine> machine() {
  try {
    return simhost::Machine::current();
  } catch (const simhost::MachineError& e) {
    say_no_machine(e);
    return nullptr;
  }
}

std::shared_ptr<const simhost::Machine> path_machine() {
  try {
    return simhost::Machine::current_windows();
  } catch (const simhost::MachineError& e) {
    say_no_machine(e);
    return nullptr;
  }
}

// Defaults for handle kinds that lack an operation; a kind overrides what it supports. Errors are
// returned as codes and the last-error word is left alone.
DWORD Object::read(void*, DWORD, DWORD*, const uint64_t*) {
  return ERROR_INVALID_FUNCTION;
}
DWORD Object::write(const void*, DWORD, DWORD*, const uint64_t*) {
  return ERROR_INVALID_FUNCTION;
}
DWORD Object::seek(int64_t, DWORD, uint64_t*) {
  return ERROR_SEEK_ON_DEVICE;
}
DWORD Object::size(uint64_t*) {
  return ERROR_INVALID_FUNCTION;
}
// Succeeds by default, so a kind with nothing to write back need not override it.
DWORD Object::flush() {
  return ERROR_SUCCESS;
}
DWORD Object::numa_node(USHORT*) {
  return ERROR_INVALID_FUNCTION;
}
// The outcome has two parts: the return value says that the wait failed and *error says why.
DWORD Object::wait(DWORD, DWORD* error) {
  *error = ERROR_INVALID_HANDLE;
  return WAIT_FAILED;
}

namespace {

// Maps handle values to open objects. The mutex guards both the map and the next value to give
// out.
struct Table {
  std::mutex mutex;
  std::map<uintptr_t, HandleEntry> entries;
  uintptr_t next = 0x100;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be closed during exit
  return *t;
}

}  // namespace

HANDLE add_handle(std::shared_ptr<Object> object, bool inheritable) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mutex);
  uintptr_t v = t.next;
  // Values only go up and are not reused after a close, so a stale handle is not found, where a
  // reused value would reach somebody else's object.
  t.next += 4;
  t.entries[v] = HandleEntry{std::move(object), inheritable};
  return reinterpret_cast<HANDLE>(v);
}

// Returns a copy of the entry. Its shared pointer keeps the object alive while the caller uses it,
// even if another thread closes the handle meanwhile.
std::optional<HandleEntry> find_handle(HANDLE h) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mutex);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.entries.end()) return std::nullopt;
  return it->second;
}

bool remove_handle(HANDLE h) {
  // Declared before the lock guard and so destroyed after it. If this was the last reference, the
  // object's destructor runs with the table unlocked and may close other handles without a
  // deadlock.
  std::shared_ptr<Object> last;  // released outside the lock
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mutex);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.entries.end()) return false;
  last = std::move(it->second.object);
  t.entries.erase(it);
  return true;
}

namespace {
std::mutex opener_mutex;
std::vector<DeviceOpener>& openers() {
  static auto* v = new std::vector<DeviceOpener>;
  return *v;
}
}  // namespace

void register_device_opener(DeviceOpener opener) {
  std::lock_guard<std::mutex> g(opener_mutex);
  openers().push_back(std::move(opener));
}

std::vector<DeviceOpener> device_openers() {
  // Called before the lock is taken, because register_device_opener locks the same mutex and it is
  // not recursive.
  register_storage_openers();  // links the disks, controllers and volumes in
  std::lock_guard<std::mutex> g(opener_mutex);
  // The caller gets a copy and can run the openers without holding the lock.
  return openers();
}

// Several errno values share one code, so the mapping cannot be reversed. A value without a case
// becomes ERROR_GEN_FAILURE.
DWORD from_errno(int e) {
  switch (e) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EIO:
      return ERROR_IO_DEVICE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
      return ERROR_BUSY;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::string narrow(std::u16string_view s) {
  return simhost::utf16_to_utf8(s);
}

std::u16string widen(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode_utf8(s, i, &cp);
    if (n == 0) {
      // A byte that does not start a valid sequence becomes one U+FFFD and is skipped alone, so
      // the loop always advances and decoding resumes at the next byte.
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (cp >= 0x10000) {
      // Above U+FFFF a surrogate pair is needed. For U+1F600 the remainder is 0xF600, whose upper
      // bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Decodes the sequence that starts at s[i] and returns its length in bytes, or 0 if it is not
// valid. i must be inside s. *cp may hold a partial value after a 0, so callers must check the
// length first. The bytes E2 82 AC give 0x2, then 0x82, then 0x20AC, and the length 3.
size_t decode_utf8(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c >> 5) == 6) {
    len = 2, min = 0x80, *cp = c & 0x1F;
  } else if ((c >> 4) == 14) {
    len = 3, min = 0x800, *cp = c & 0x0F;
  } else if ((c >> 3) == 30) {
    len = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
  // inside s.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) return 0;
    *cp = (*cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, values past the last code point and surrogates. C0 80, for one,
  // decodes to 0, which is below the minimum of 0x80 for two bytes.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp < 0xE000)) return 0;
  return len;
}

std::string hex_text(uint64_t v) {  // "0x%llx"
  static const char* digits = "0123456789abcdef";
  // Filled from the end, lowest digit first. The longest result is 16 digits and the prefix, 18
  // characters. The loop body runs at least once, so zero gives "0x0".
  char buf[20];
  int at = sizeof buf;
  do {
    buf[--at] = digits[v & 15];
    v >>= 4;
  } while (v);
  buf[--at] = 'x';
  buf[--at] = '0';
  return std::string(buf + at, sizeof buf - at);
}

std::string handle_text(HANDLE h) {
  return hex_text(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)));
}

void record(const simhost::Machine* m, std::string_view call, const nlohmann::json& args,
            const nlohmann::json& result) {
  // Without a machine there is no journal, so a call that failed for that reason can still come
  // here.
  if (m) m->journal().record(call, args, result);
}

}  // namespace detail

namespace {
// One word per thread, so a failure on one thread does not disturb what another reads back.
thread_local DWORD last_error = 0;

// A standard handle of the process: the C runtime's descriptor, not owned.
class StdStream : public detail::Object {
 public:
  explicit StdStream(int fd) : fd_(fd) {}
  const char* kind() const override { return "console"; }
  DWORD file_type() const override { return FILE_TYPE_CHAR; }
  DWORD read(void* buf, DWORD size, DWORD* done, const uint64_t*) override {
    ssize_t n;
    // A read interrupted by a signal is repeated. A short count is passed on as it is, and 0 means
    // the end of the input.
    do n = ::read(fd_, buf, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) return detail::from_errno(errno);
    *done = static_cast<DWORD>(n);
    return 0;
  }
  DWORD write(const void* buf, DWORD size, DWORD* done, const uint64_t*) override {
    DWORD total = 0;
    // write may take only a part of the buffer, so the loop goes on from where it stopped until
    // all of it is out.
    while (total < size) {
      ssize_t n = ::write(fd_, static_cast<const char*>(buf) + total, size - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return detail::from_errno(errno);
      total += static_cast<DWORD>(n);
    }
    *done = total;
    return 0;
  }
  // Returns at once as signalled, whatever the timeout and whether or not input is waiting.
  DWORD wait(DWORD, DWORD*) override { return WAIT_OBJECT_0; }
  int native_fd() const override { return fd_; }

 private:
  int fd_;
};

// The three current standard handles, indexed by descriptor number as std_index gives it.
// StdStream does not close its descriptor, so closing one of these handles only drops the table
// entry.
struct StdHandles {
  std::mutex mutex;
  HANDLE h[3];
  StdHandles() {
    for (int i = 0; i < 3; ++i) h[i] = detail::add_handle(std::make_shared<StdStream>(i), true);
  }
};

StdHandles& std_handles() {
  static auto* s = new StdHandles;
  return *s;
}

int std_index(DWORD which) {
  if (which == STD_INPUT_HANDLE) return 0;
  if (which == STD_OUTPUT_HANDLE) return 1;
  if (which == STD_ERROR_HANDLE) return 2;
  return -1;
}
}  // namespace

DWORD GetLastError() {
  return last_error;
}
void SetLastError(DWORD error) {
  last_error = error;
}

HANDLE GetStdHandle(DWORD which) {
  int i = std_index(which);
  if (i < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  StdHandles& s = std_handles();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.h[i];
}

BOOL SetStdHandle(DWORD which, HANDLE handle) {
  int i = std_index(which);
  if (i < 0) return detail::fail(ERROR_INVALID_HANDLE);
  StdHandles& s = std_handles();
  std::lock_guard<std::mutex> g(s.mutex);
  // Stored as given, without a look in the handle table. The handle it replaces stays open.
  s.h[i] = handle;
  return TRUE;
}

// Removes the handle from the table. The object itself lives on until the last copy of its entry
// is gone.
BOOL CloseHandle(HANDLE object) {
  if (!detail::remove_handle(object)) return detail::fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

}  // namespace w32
