/*
 * Replaces a file as a whole through a temporary sibling: the Windows path is mapped to the host,
 * then create, restrict, write, flush, close and rename follow in that order. A failure once the
 * temporary file exists removes it, and error texts carry the Windows path, not the host's.
 */
#include "zolvactl/restore/config_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zolvactl/utils/host_paths.h"

namespace zolvactl::restore {
namespace {

Error SysError(const std::string& op, const std::string& path, int error) {
  return Error::Plain(fmt::format("{} {}: {}", op, path, std::strerror(error)));
}

}  // namespace

Error WriteConfigFile(const std::string& windows_path, std::string_view bytes) {
  const std::string target = NativePath(windows_path);
  if (target.empty()) return Error::Plain(fmt::format("open {}: invalid path", windows_path));
  const size_t slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
  // In the target's own folder, since rename cannot cross file systems.
  std::string temp = target + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return SysError("open", windows_path, errno);
  auto give_up = [&](const char* op) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return SysError(op, windows_path, e);
  };
  if (::fchmod(fd, 0600) != 0) return give_up("chmod");
  size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted one
  // is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return SysError("close", windows_path, e);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return SysError("rename", windows_path, e);
  }
  // The rename itself is durable once the folder is flushed.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace zolvactl::restore
