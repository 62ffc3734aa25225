/*
 * Keeps the md configuration as one encoded protobuf message and changes it by replacing the whole
 * file. SaveMDConfig() and DeleteDG() both take WriterLock and finish in save_locked(); DeleteDG()
 * also loads under that lock, so its read and write act as one step. LoadMDConfig() takes no lock
 * and relies on the rename for a consistent view. Failures travel back as Error values, which test
 * true when something went wrong.
 */
#include "zolvactl/mdutil/md_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zolvactl/output/errors.h"
#include "zolvactl/utils/host_paths.h"

namespace zolvactl::mdutil {
namespace {

namespace fs = std::filesystem;

// Reads errno, so call it directly after the failing call, before a close() or unlink() can
// overwrite the value.
Error errno_error(const std::string& what, const std::string& path) {
  return Error::Plain(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

Error make_parent(const std::string& path) {
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty() || fs::is_directory(parent, ec)) return Error();
  fs::create_directories(parent, ec);
  if (ec) return Error::Plain(fmt::format("mkdir {}: {}", parent.string(), ec.message()));
  std::error_code ignore;
  // Folder creation is subject to the umask, so the mode is set explicitly, on the last folder
  // only; a failure here is ignored.
  fs::permissions(parent, fs::perms(0755), ignore);
  return Error();
}

// The exclusive lock that serialises the writers of the md configuration.
class WriterLock {
 public:
  // Locks a separate file because the configuration file is replaced by rename: a lock on it would
  // stay with the old inode and not hold back the next writer.
  Error Take() {
    std::string path = RootPath(kMDLockPath);
    if (Error err = make_parent(path)) return err;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return errno_error("open", path);
    // Waits until the lock is free; a signal can interrupt the wait, which is then taken up again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return errno_error("lock", path);
    }
    return Error();
  }
  ~WriterLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  int fd_ = -1;
};

// Encodes and replaces the file: temporary file (0644) in the same folder,
// written and synced, renamed over the file, folder synced. Lock held.
Error save_locked(const zvapi::MDConfig& config) {
  std::string bytes;
  if (!config.SerializeToString(&bytes)) return Error::Plain("failed to encode MD config");
  std::string path = RootPath(kMDConfigPath);
  if (Error err = make_parent(path)) return err;
  // Being in the same folder keeps the rename within one file system, where it is atomic. The
  // fixed name is enough because the lock admits one writer at a time.
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error("open", temp);
  ::fchmod(fd, 0644);
  // write() may take fewer bytes than asked, so the loop goes on from the count already stored.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = errno_error("write", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return err;
    }
    done += size_t(n);
  }
  // Must come before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) {
    Error err = errno_error("sync", temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error err = errno_error("rename", temp);
    ::unlink(temp.c_str());
    return err;
  }
  // Syncing the folder makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  int dir = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Error();
}

}  // namespace

LoadedMDConfig LoadMDConfig() {
  std::string path = RootPath(kMDConfigPath);
  LoadedMDConfig loaded;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the normal state before the first save and leaves the configuration empty
    // without an error.
    if (errno != ENOENT) loaded.err = errno_error("open", path);
    return loaded;
  }
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      loaded.err = errno_error("read", path);
      ::close(fd);
      return loaded;
    }
    if (n == 0) break;
    content.append(buffer, size_t(n));
  }
  ::close(fd);
  if (!loaded.config.ParseFromString(content)) {
    // A failed parse can leave some fields filled; clearing them keeps a partial configuration
    // from the caller.
    loaded.config.Clear();
    loaded.err = Error::Plain(fmt::format("decode {}: not an MD config", path));
  }
  return loaded;
}

Error SaveMDConfig(const zvapi::MDConfig& config) {
  WriterLock lock;
  if (Error err = lock.Take()) return err;
  return save_locked(config);
}

Error DeleteDG(uint32_t dg_id) {
  WriterLock lock;
  if (Error err = lock.Take()) return err;
  LoadedMDConfig loaded = LoadMDConfig();
  if (loaded.err) return zvoutput::GeneralError("Failed to load MD config");
  auto& dgs = *loaded.config.mutable_dg_map();
  auto it = dgs.find(dg_id);
  if (it == dgs.end()) return zvoutput::NonExistError("DG{} not found", dg_id);
  auto& pds = *loaded.config.mutable_pd_map();
  // Goes by the group's own list, not by the drives' dg_id. It has to run before the group is
  // erased, since the list lives inside that entry.
  for (const auto& [pd_id, guid] : it->second.pds()) pds.erase(uint32_t(pd_id));
  dgs.erase(it);
  return save_locked(loaded.config);
}

}  // namespace zolvactl::mdutil
