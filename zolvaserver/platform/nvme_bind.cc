// Bind and unbind by NQN or device path, and the release of unconfigured controllers.
#include "zolvaserver/platform/nvme_bind.h"

#include <spdlog/spdlog.h>

#include <set>

#include "w32/process.h"
#include "zolvaserver/platform/nvme_discovery.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {
namespace {

// The switch with the commands around it, under nvme_bind_lock.
ErrnoResult switch_locked(const std::string& path, bool bind) {
  // The mutex is not recursive and stays held while the commands run, so a caller that already
  // holds nvme_bind_lock would deadlock here.
  std::lock_guard<std::mutex> g(nvme_bind_lock);
  // Turns the disk performance counters off for the time of the switch; -Y below turns them on
  // again. The results of the commands are ignored, so a taskkill that finds no process does not
  // stop the switch.
  w32::crt_system("diskperf.exe -N >nul 2>&1");
  w32::crt_system("taskkill /F /IM taskmgr* >nul 2>&1");
  w32::crt_system("taskkill /F /IM wmiapsrv* >nul 2>&1");
  const ErrnoResult rc = set_nvme_driver(utf8_to_wide(path.c_str(), w32::CP_UTF8), bind);
  // Reached after a failed switch too: rc is kept and returned only once the counters are back on.
  w32::crt_system("diskperf.exe -Y >nul 2>&1");
  return rc;
}

ErrnoResult unbind_at(const std::string& name, const std::string& path) {
  const ErrnoResult rc = switch_locked(path, false);
  if (rc < 0)
    spdlog::error("unbind {} failed", name);
  else
    spdlog::debug("unbind {} done", name);
  return rc;
}

}  // namespace

ErrnoResult zolva_os_nvme_bind(const std::string& nqn) {
  spdlog::debug("bind {}", nqn);
  std::string path;
  const ErrnoResult rc = zolva_os_nvme_get_devpath(nqn, path, false);
  // The first lookup covers inbox controllers, so a miss may just mean that the controller is
  // bound already. That case is success and runs no command.
  if (rc < 0) {
    std::string bound_path;
    if (zolva_os_nvme_get_devpath(nqn, bound_path, true) == 0) {
      spdlog::debug("nqn {} binded to zolva", nqn);
      return 0;
    }
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  const ErrnoResult result = switch_locked(path, true);
  if (result < 0)
    spdlog::error("bind {} failed", nqn);
  else
    spdlog::debug("bind {} done", nqn);
  return result;
}

ErrnoResult zolva_os_nvme_unbind(const std::string& nqn) {
  spdlog::debug("unbind {}", nqn);
  std::string path;
  const ErrnoResult rc = zolva_os_nvme_get_devpath(nqn, path, true);
  if (rc < 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  return unbind_at(nqn, path);
}

ErrnoResult zolva_os_nvme_unbind_path(const std::string& name, const std::string& device_path) {
  spdlog::debug("unbind {}", name);
  return unbind_at(name, device_path);
}

ErrnoResult zolva_os_nvme_bind_list(const std::vector<std::string>& nqns) {
  std::set<std::string> keep;
  for (const auto& nqn : nqns) {
    std::string path;
    // A configured NQN whose controller is still on the inbox driver is not found here and is not
    // bound either. With an empty `nqns` nothing is kept and the loop below releases each bound
    // controller.
    if (zolva_os_nvme_get_devpath(nqn, path, true) == 0) keep.insert(path);
  }
  std::set<std::string> bound;
  const ErrnoResult rc = zolva_os_nvme_list(bound, true);
  if (rc < 0) return rc;
  for (const auto& path : bound)
    if (!keep.count(path)) set_nvme_driver(utf8_to_wide(path.c_str(), w32::CP_UTF8), false);
  return 0;
}

}  // namespace zolva
