#include "zolvactl/client/service_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zolvactl::client {
namespace {

// Whether the process `pid_name` (a /proc entry, relative to `proc_fd`) has the executable name
// (/proc/PID/comm) `wanted`; false when it has ended meanwhile.
bool process_named(int proc_fd, const char* pid_name, const std::string& wanted) {
  char path[300];
  std::snprintf(path, sizeof(path), "%s/comm", pid_name);
  const int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[64];
  const ssize_t got = ::read(fd, name, sizeof(name));
  ::close(fd);
  // The name is followed by a line end.
  const size_t length = wanted.size();
  return got == static_cast<ssize_t>(length + 1) && name[length] == '\n' &&
         std::memcmp(name, wanted.data(), length) == 0;
}

}  // namespace

std::optional<bool> service_process_running(const std::string& wanted,
                                            const std::vector<uint32_t>& likely) {
  const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return std::nullopt;
  for (uint32_t pid : likely) {
    if (process_named(proc_fd, std::to_string(pid).c_str(), wanted)) {
      ::close(proc_fd);
      return true;
    }
  }
  DIR* proc = ::fdopendir(proc_fd);
  if (proc == nullptr) {
    ::close(proc_fd);
    return std::nullopt;
  }
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    found = process_named(proc_fd, entry->d_name, wanted);
  }
  ::closedir(proc);  // closes proc_fd too
  return found;
}

}  // namespace zolvactl::client
