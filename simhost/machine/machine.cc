#include "simhost/machine/machine.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

namespace simhost {
namespace {

// What identifies one version of host.json (all zero when it is missing).
struct HostKey {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const HostKey&) const = default;
};

HostKey stat_key(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return HostKey{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                 st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

Machine::Machine(std::string root, HostConfig host)
    : root_(std::move(root)),
      host_(std::move(host)),
      state_(std::make_unique<StateStore>(root_)),
      journal_(root_ + "/journal.jsonl") {}

std::shared_ptr<const void> Machine::derived(
    const std::string& key, const std::function<std::shared_ptr<const void>()>& make) const {
  {
    std::shared_lock<std::shared_mutex> lock(derived_mutex_);
    auto it = derived_.find(key);
    if (it != derived_.end() && it->second) return it->second;
  }
  std::unique_lock<std::shared_mutex> lock(derived_mutex_);
  auto& slot = derived_[key];
  if (!slot) slot = make();
  return slot;
}

std::string Machine::file(std::string_view relative) const {
  return root_ + "/" + std::string(relative);
}

std::string Machine::selected_root() {
  const char* env = std::getenv("ZOLVA_SIMHOST");
  return env && *env ? std::string(env) : std::string(kDefaultMachineRoot);
}

std::shared_ptr<const Machine> Machine::open(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  const std::string host_path = r + "/host.json";
  struct stat st;
  if (::stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::stat(host_path.c_str(), &st) != 0) {
    throw MachineError(
        fmt::format("no simulated machine at {} (set ZOLVA_SIMHOST, or create one with "
                    "`zolva-simhost init {}`)",
                    r, r));
  }
  std::ifstream in(host_path, std::ios::binary);
  if (!in) throw MachineError(fmt::format("cannot read {}: {}", host_path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(ss.str());
  } catch (const nlohmann::json::exception& e) {
    throw MachineError(fmt::format("{} is not valid JSON: {}", host_path, e.what()));
  }
  try {
    return std::make_shared<const Machine>(r, parse_host_config(doc));
  } catch (const HostConfigError& e) {
    throw MachineError(fmt::format("{}: {}", r, e.what()));
  }
}

std::shared_ptr<const Machine> Machine::current() {
  static std::mutex mutex;
  static std::shared_ptr<const Machine> cached;
  static std::string cached_root;
  static HostKey cached_key;
  const std::string root = selected_root();
  const HostKey key = stat_key(root + "/host.json");
  std::lock_guard<std::mutex> g(mutex);
  if (cached && root == cached_root && key == cached_key) return cached;
  cached.reset();
  auto m = open(root);
  cached = m;
  cached_root = root;
  cached_key = key;
  return m;
}

}  // namespace simhost
