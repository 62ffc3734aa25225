#include "zolvactl/utils/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zolvactl::zvutils {
namespace {

// The descriptor of a regular file opened with `flags` and no waiting (O_NONBLOCK is dropped
// again once the file is known to be regular), or -1 with errno (EINVAL: not a regular file).
int OpenRegular(const std::string& path, int flags, bool* not_regular) {
  *not_regular = false;
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *not_regular = true;
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

RegularFileRead ReadRegularFile(const std::string& path, uint64_t limit) {
  RegularFileRead r;
  bool not_regular = false;
  const int fd = OpenRegular(path, O_RDONLY, &not_regular);
  if (fd < 0) {
    r.failed = not_regular ? RegularFileRead::kNotRegular : RegularFileRead::kOpen;
    r.error = errno;
    return r;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.failed = RegularFileRead::kRead;
      r.error = errno;
      break;
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > limit - std::min<uint64_t>(limit, r.text.size())) {
      r.failed = RegularFileRead::kTooLarge;
      break;
    }
    r.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (r.failed != RegularFileRead::kNone) r.text.clear();
  return r;
}

std::FILE* OpenRegularFileForWriting(const std::string& path, bool truncate) {
  bool not_regular = false;
  const int fd =
      OpenRegular(path, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND), &not_regular);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, truncate ? "wb" : "ab");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  // At the end, as fopen's "ab" leaves it (ftell tells the size).
  if (!truncate) std::fseek(file, 0, SEEK_END);
  return file;
}

int OpenOutputFile(const std::string& path, std::string* why) {
  constexpr long kProcMagic = 0x9fa0, kSysfsMagic = 0x62656572;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A pipe without a reader: opened without waiting, it says so instead of holding the run.
    *why = errno == ENXIO ? "no process reads from it" : std::strerror(errno);
    return -1;
  }
  struct stat st {};
  struct statfs fs {};
  std::string refused;
  if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) {
    refused = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)) {
    refused = "not a file";
  } else if (static_cast<long>(fs.f_type) == kProcMagic ||
             static_cast<long>(fs.f_type) == kSysfsMagic) {
    refused = "a file of the kernel's proc or sys file system, not a file for output";
  } else if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    refused = std::strerror(errno);
  }
  if (!refused.empty()) {
    ::close(fd);
    *why = refused;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace zolvactl::zvutils
