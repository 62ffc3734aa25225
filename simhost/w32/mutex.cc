#include "w32/mutex.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "simhost/w32/internal.h"

namespace w32 {
namespace {

using detail::fail;

// Ownership by this process's threads; shared by every handle of one mutex in this process.
class MutexState {
 public:
  DWORD acquire(DWORD timeout_ms) {
    std::unique_lock<std::mutex> g(m_);
    const auto me = std::this_thread::get_id();
    auto free = [&] { return count_ == 0 || owner_ == me; };
    if (timeout_ms == INFINITE) {
      cv_.wait(g, free);
    } else if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), free)) {
      return WAIT_TIMEOUT;
    }
    owner_ = me;
    ++count_;
    return WAIT_OBJECT_0;
  }
  bool release() {
    std::lock_guard<std::mutex> g(m_);
    if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--count_ == 0) cv_.notify_one();
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_;  // guarded by m_
  unsigned count_ = 0;     // guarded by m_: recursive acquisitions
};

// A name's hold in this process: the shared lock on its file, kept while a handle is open.
struct NamedHold {
  int fd = -1;
  MutexState state;
  ~NamedHold();
};

std::mutex& names_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Names held by this process; guarded by names_mutex().
std::map<std::string, std::weak_ptr<NamedHold>>& held_names() {
  static auto* m = new std::map<std::string, std::weak_ptr<NamedHold>>;
  return *m;
}

NamedHold::~NamedHold() {
  if (fd >= 0) ::close(fd);  // drops the shared lock; the file stays for the next holder
}

class MutexObject final : public detail::Object {
 public:
  explicit MutexObject(std::shared_ptr<NamedHold> hold) : hold_(std::move(hold)) {}
  MutexObject() : own_(std::make_unique<MutexState>()) {}
  const char* kind() const override { return "mutex"; }
  DWORD wait(DWORD timeout_ms, DWORD*) override { return state().acquire(timeout_ms); }
  MutexState& state() { return hold_ ? hold_->state : *own_; }

 private:
  std::shared_ptr<NamedHold> hold_;  // a named mutex
  std::unique_ptr<MutexState> own_;  // an unnamed one
};

// The machine-wide name: the session prefixes name one namespace here.
std::string machine_name(std::string name) {
  for (const char* prefix : {"Global\\", "Local\\"})
    if (name.rfind(prefix, 0) == 0) return name.substr(std::string(prefix).size());
  return name;
}

// Takes the name's shared lock; *existed tells whether another holder had it. Every
// creator checks and takes under an exclusive lock of run/mutex.guard, so two creators
// never both find the name new. Errors are Windows numbers.
DWORD hold_name(const simhost::Machine& m, const std::string& name, int* fd_out, bool* existed) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a 64 of the name
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  const std::string run = m.file("run");
  ::mkdir(run.c_str(), 0755);
  const int guard = ::open((run + "/mutex.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (guard < 0) return ERROR_ACCESS_DENIED;
  int locked;
  while ((locked = ::flock(guard, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {  // without the guard, two creators could both find the name new
    ::close(guard);
    return ERROR_ACCESS_DENIED;
  }
  const std::string path = fmt::format("{}/mutex-{:016x}.lock", run, h);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  DWORD error = 0;
  if (fd < 0) {
    error = ERROR_ACCESS_DENIED;
  } else {
    *existed = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (::flock(fd, LOCK_SH) != 0) {  // converts our exclusive lock, or joins the holders
      ::close(fd);
      error = ERROR_ACCESS_DENIED;
    }
  }
  ::close(guard);
  if (!error) *fd_out = fd;
  return error;
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCWSTR name) {
  if (security && security->nLength != sizeof(SECURITY_ATTRIBUTES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool inherit = security && security->bInheritHandle;
  if (!name || !*name) {
    auto obj = std::make_shared<MutexObject>();
    if (initial_owner) obj->state().acquire(INFINITE);
    SetLastError(ERROR_SUCCESS);
    return detail::add_handle(obj, inherit);
  }
  const std::u16string wide(name);
  if (wide.size() > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  auto m = detail::machine();
  if (!m) {
    SetLastError(ERROR_NOT_READY);
    return nullptr;
  }
  const std::string key = machine_name(detail::narrow(wide));
  std::shared_ptr<NamedHold> hold;
  bool existed = false;
  {
    std::lock_guard<std::mutex> g(names_mutex());
    hold = held_names()[key].lock();
    if (hold) {
      existed = true;
    } else {
      int fd = -1;
      if (DWORD e = hold_name(*m, key, &fd, &existed)) {
        SetLastError(e);
        return nullptr;
      }
      hold = std::make_shared<NamedHold>();
      hold->fd = fd;
      held_names()[key] = hold;
    }
  }
  auto obj = std::make_shared<MutexObject>(hold);
  if (initial_owner && !existed) obj->state().acquire(INFINITE);
  HANDLE handle = detail::add_handle(obj, inherit);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto obj = detail::find_as<MutexObject>(mutex);
  if (!obj) return fail(ERROR_INVALID_HANDLE);
  if (!obj->state().release()) return fail(ERROR_NOT_OWNER);
  return TRUE;
}

}  // namespace w32
