/*
 * Opens and reads the machine's own files while refusing anything that is not a regular file. The
 * opener checks the type on the descriptor it has just opened, so the answer holds for the very
 * file the reader then gets; the caller owns and closes that descriptor.
 */
#include "simhost/machine/own_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "simhost/machine/machine.h"

namespace simhost {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

MachineError not_regular(const std::string& path, mode_t mode) {
  return MachineError(fmt::format("{} is not a regular file ({})", path, kind_of(mode)));
}

}  // namespace

int open_own_file(const std::string& path, int flags) {
  // O_NONBLOCK: a FIFO opens at once (and is then refused); no effect on a regular file.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int e = errno;
    // With O_CREAT, ENOENT means that a folder of the path is missing, which is an error and not
    // an absent file.
    if (e == ENOENT && !(flags & O_CREAT)) return -1;
    struct stat st {};
    // Opening a link, a socket or a folder for writing fails with one of these codes. lstat looks
    // at the entry itself, so the message can name its kind; if that fails too, the saved error is
    // reported.
    if ((e == ELOOP || e == ENXIO || e == EISDIR) && ::lstat(path.c_str(), &st) == 0)
      throw not_regular(path, st.st_mode);
    throw MachineError(fmt::format("cannot open {}: {}", path, std::strerror(e)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    throw MachineError(fmt::format("cannot read {}: {}", path, std::strerror(e)));
  }
  // A FIFO, a device or a folder opened read-only gets this far without an error.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw not_regular(path, st.st_mode);
  }
  return fd;
}

std::string read_own_file(int fd, const std::string& path) {
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    // The explicit offset makes the read start at byte 0 wherever the descriptor stands, and
    // leaves its position alone.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw MachineError(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    at += n;
    // Checked before the append, so exactly 64 MiB still passes and an endless source is cut off.
    if (static_cast<uint64_t>(at) > kOwnFileMaxBytes)
      throw MachineError(
          fmt::format("{} is damaged: larger than {} bytes", path, kOwnFileMaxBytes));
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace simhost
