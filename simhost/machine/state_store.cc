#include "simhost/machine/state_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "simhost/machine/machine.h"
#include "simhost/machine/own_file.h"

namespace simhost {
namespace {

// An flock held for the life of the object.
class FileLock {
 public:
  FileLock(const std::string& path, int op) {
    fd_ = open_own_file(path, O_RDWR | O_CREAT);
    while (::flock(fd_, op) != 0) {
      if (errno != EINTR) {
        int e = errno;
        ::close(fd_);
        throw MachineError(fmt::format("cannot lock {}: {}", path, std::strerror(e)));
      }
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

nlohmann::json parse_text(const std::string& path, const std::string& text) {
  if (text.empty()) return nlohmann::json::object();
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) throw MachineError(fmt::format("{} is not a JSON object", path));
    return j;
  } catch (const nlohmann::json::exception& e) {
    throw MachineError(fmt::format("{} is damaged: {}", path, e.what()));
  }
}

// Reads all of fd; closes it on failure.
std::string read_fd(int fd, const std::string& path) {
  try {
    return read_own_file(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// Opens path for reading: -1 when it does not exist; throws for other failures, and for
// anything in its place but a regular file.
int open_state(const std::string& path) {
  return open_own_file(path, O_RDONLY);
}

nlohmann::json load(const std::string& path) {
  int fd = open_state(path);
  if (fd < 0) return nlohmann::json::object();
  std::string text = read_fd(fd, path);
  ::close(fd);
  return parse_text(path, text);
}

StateStore::FileKey key_of(const struct stat& st) {
  StateStore::FileKey k;
  k.present = true;
  k.dev = st.st_dev;
  k.ino = st.st_ino;
  k.size = st.st_size;
  k.mtime_sec = st.st_mtim.tv_sec;
  k.mtime_nsec = st.st_mtim.tv_nsec;
  k.ctime_sec = st.st_ctim.tv_sec;
  k.ctime_nsec = st.st_ctim.tv_nsec;
  return k;
}

StateStore::FileKey identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return key_of(st);
}

void write_all(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw MachineError(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
}

// The count of state.json's versions: the first 8 bytes of state.lock, mapped shared by every
// process of the machine. nullptr when it cannot be opened or mapped: the store's readers then
// look at the file at every call.
uint64_t* map_version_count(const std::string& lock_path) {
  int fd = -1;
  try {
    fd = open_own_file(lock_path, O_RDWR | O_CREAT);
  } catch (const MachineError&) {
    return nullptr;  // the lock refuses it too, naming the file
  }
  struct stat st;
  // Growing the file is safe without the lock: a second grow to the same size changes nothing,
  // and a count already written stays.
  if (::fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(sizeof(uint64_t)) &&
                                ::ftruncate(fd, sizeof(uint64_t)) != 0)) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
}

// Adds one to the count in state.lock through the file; under the exclusive lock.
void count_version_in_file(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  uint64_t count = 0;
  if (::pread(fd, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) count = 0;
  ++count;
  [[maybe_unused]] ssize_t n = ::pwrite(fd, &count, sizeof count, 0);
  ::close(fd);
}

// Bumped by every update() of this process: ends the views of open snapshot scopes.
std::atomic<uint64_t> update_generation{0};

struct ScopeView {
  int depth = 0;
  const StateStore* store = nullptr;
  std::shared_ptr<const nlohmann::json> state;
  uint64_t generation = 0;
};
thread_local ScopeView scope_view;

}  // namespace

StateStore::SnapshotScope::SnapshotScope() {
  ++scope_view.depth;
}

StateStore::SnapshotScope::~SnapshotScope() {
  if (--scope_view.depth == 0) {
    scope_view.store = nullptr;
    scope_view.state.reset();
  }
}

StateStore::StateStore(std::string dir)
    : path_(dir + "/state.json"), lock_path_(dir + "/state.lock") {}

StateStore::~StateStore() {
  if (cache_fd_ >= 0) ::close(cache_fd_);
  if (version_count_) ::munmap(version_count_, sizeof(uint64_t));
}

uint64_t* StateStore::version_count() const {
  std::call_once(version_once_, [this] { version_count_ = map_version_count(lock_path_); });
  return version_count_;
}

nlohmann::json StateStore::read() const {
  FileLock lock(lock_path_, LOCK_SH);
  return load(path_);
}

void StateStore::update(const std::function<void(nlohmann::json&)>& change) {
  FileLock lock(lock_path_, LOCK_EX);
  nlohmann::json state = load(path_);
  change(state);
  const std::string text =
      state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string tmp = path_ + ".tmp";
  // A file made anew: a link left at the name is not followed, nor its target written.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw MachineError(fmt::format("cannot write {}: {}", tmp, std::strerror(errno)));
  try {
    // No fsync: the rename makes the replacement atomic for every process, which is what the
    // machine promises; a crash of the whole host is not simulated.
    write_all(fd, text, tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw MachineError(fmt::format("cannot replace {}: {}", path_, std::strerror(e)));
  }
  // After the rename: a reader that sees the new count finds the new file. A process that
  // cannot map the count still counts its update, through the file (writers hold the
  // exclusive lock, so no count is lost; the page cache is the one the mappings show).
  if (uint64_t* count = version_count()) {
    std::atomic_ref<uint64_t>(*count).fetch_add(1, std::memory_order_acq_rel);
  } else {
    count_version_in_file(lock_path_);
  }
  update_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<const nlohmann::json> StateStore::snapshot() const {
  ScopeView& view = scope_view;
  const uint64_t generation = update_generation.load(std::memory_order_acquire);
  if (view.depth > 0 && view.store == this && view.state && view.generation == generation)
    return view.state;
  auto state = checked_snapshot();
  if (view.depth > 0) {
    view.store = this;
    view.state = state;
    view.generation = generation;
  }
  return state;
}

bool StateStore::cache_current() const {
  if (!cache_) return false;
  if (cache_fd_ < 0) return identity(path_) == cache_key_;  // read as absent
  // The file held open is still state.json while it has a name: every writer replaces
  // state.json by rename, which leaves the old file without one. A change in place shows in
  // its size and times. One fstat, no walk of the path.
  struct stat st;
  return ::fstat(cache_fd_, &st) == 0 && st.st_nlink > 0 && key_of(st) == cache_key_;
}

std::shared_ptr<const nlohmann::json> StateStore::checked_snapshot() const {
  // The count is read before the file is looked at: an update between the two shows as a new
  // count at the next call, which then looks at the file again.
  uint64_t* count = version_count();
  const uint64_t seen =
      count ? std::atomic_ref<uint64_t>(*count).load(std::memory_order_acquire) : 0;
  {
    std::lock_guard<std::mutex> g(cache_mutex_);
    // cache_count_ was read with the same mapping as seen (version_count() maps once).
    if (cache_ && count && cache_count_ == seen) return cache_;
    if (cache_current()) {
      cache_count_ = seen;
      return cache_;
    }
  }
  // Read under the shared lock; the key is the one of the file read (fstat of its descriptor),
  // so a replacement during the read shows at the next call.
  FileKey key;
  int fd = -1;
  nlohmann::json state;
  {
    FileLock lock(lock_path_, LOCK_SH);
    fd = open_state(path_);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        throw MachineError(fmt::format("cannot read {}: {}", path_, std::strerror(e)));
      }
      key = key_of(st);
      std::string text = read_fd(fd, path_);
      try {
        state = parse_text(path_, text);
      } catch (...) {
        ::close(fd);
        throw;
      }
    } else {
      state = nlohmann::json::object();
    }
  }
  auto fresh = std::make_shared<const nlohmann::json>(std::move(state));
  std::lock_guard<std::mutex> g(cache_mutex_);
  if (cache_fd_ >= 0) ::close(cache_fd_);
  cache_fd_ = fd;
  cache_ = fresh;
  cache_key_ = key;
  cache_count_ = seen;
  return fresh;
}

}  // namespace simhost
