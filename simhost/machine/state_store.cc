#include "simhost/machine/state_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "simhost/machine/machine.h"

namespace simhost {
namespace {

// An flock held for the life of the object.
class FileLock {
 public:
  FileLock(const std::string& path, int op) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw MachineError(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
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

nlohmann::json load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return nlohmann::json::object();
    throw MachineError(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw MachineError(fmt::format("cannot read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.empty()) return nlohmann::json::object();
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) throw MachineError(fmt::format("{} is not a JSON object", path));
    return j;
  } catch (const nlohmann::json::exception& e) {
    throw MachineError(fmt::format("{} is damaged: {}", path, e.what()));
  }
}

std::string identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{}:{}:{}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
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

}  // namespace

StateStore::StateStore(std::string dir)
    : path_(dir + "/state.json"), lock_path_(dir + "/state.lock") {}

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
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
}

std::shared_ptr<const nlohmann::json> StateStore::snapshot() const {
  const std::string key = identity(path_);
  {
    std::lock_guard<std::mutex> g(cache_mutex_);
    if (cache_ && key == cache_key_) return cache_;
  }
  auto fresh = std::make_shared<const nlohmann::json>(read());
  std::lock_guard<std::mutex> g(cache_mutex_);
  cache_ = fresh;
  cache_key_ = key;
  return fresh;
}

}  // namespace simhost
