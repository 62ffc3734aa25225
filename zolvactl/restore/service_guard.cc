#include "zolvactl/restore/service_guard.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "simhost/machine/machine.h"
#include "zolvactl/client/client.h"

namespace zolvactl::restore {
namespace {

std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string MachineOf(const char* value) {
  return Canonical(value != nullptr && *value != '\0' ? value : simhost::kDefaultMachineRoot);
}

// The machine a process serves, empty when its environment cannot be read.
std::optional<std::string> ProcessMachine(const std::string& pid) {
  std::ifstream env("/proc/" + pid + "/environ", std::ios::binary);
  if (!env) return std::nullopt;
  std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  if (env.bad()) return std::nullopt;
  const std::string key = "ZOLVA_SIMHOST=";
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    if (all.compare(at, key.size(), key) == 0)
      return MachineOf(all.substr(at + key.size(), end - at - key.size()).c_str());
    at = end + 1;
  }
  return MachineOf(nullptr);
}

// True while the process exists and has not ended (a zombie or a vanished entry has ended).
bool ProcessAlive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');  // the state follows the parenthesised name
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

bool ServiceProcessRuns() {
  const std::string ours = MachineOf(std::getenv("ZOLVA_SIMHOST"));
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name) || name != client::kServiceProcessName) continue;
    auto machine = ProcessMachine(pid);
    // An environment that cannot be read counts as ours (the safe side), unless the process
    // ended between the listing and the read.
    if (!machine && !ProcessAlive(pid)) continue;
    if (!machine || *machine == ours) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace zolvactl::restore
