#include "simhost/machine/machine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "simhost/machine/json_member.h"
#include "simhost/machine/own_file.h"

namespace simhost {
namespace {

// What identifies one version of host.json (all zero when it is missing).
struct HostKey {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const HostKey&) const = default;
};

HostKey host_key_of(const struct stat& st) {
  return HostKey{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                 st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

HostKey stat_key(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return host_key_of(st);
}

std::string without_trailing_slashes(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// One machine kept for the folder and the version of host.json it was made from.
struct Kept {
  std::mutex mutex;
  std::shared_ptr<const Machine> machine;  // guarded by mutex
  std::string root;                        // guarded by mutex; as ZOLVA_SIMHOST gave it
  HostKey key;                             // guarded by mutex

  // Requires mutex held.
  bool holds(const std::string& r, const HostKey& k) const {
    return machine && r == root && k == key;
  }
};

Kept& opened() {  // current()'s
  static Kept kept;
  return kept;
}

Kept& windows_views() {  // current_windows()'s own
  static Kept kept;
  return kept;
}

// A file's bytes, mapped read-only (host.json holds the simulated devices' data, hundreds of
// KB: mapped, they are neither copied nor cleared first, and only the pages read are brought in:
// host.json's "windows" member comes first, host_json_text). Empty when it cannot be read. The
// machine's tools replace host.json by renaming a new file over it, which leaves a mapping of
// the old one intact.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    // Neither a link nor a FIFO is waited on or followed here: Machine::open says what it is.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* at = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        data_ = static_cast<const char*>(at);
        size_ = size_t(st.st_size);
        key_ = host_key_of(st);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view text() const { return {data_ != nullptr ? data_ : "", size_}; }
  const HostKey& key() const { return key_; }  // the version mapped

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  HostKey key_;
};

// The machine in root made from host.json's "windows" member alone, and the version of
// host.json it was read from; none when the member cannot be read or checked on its own (a
// document the skim cannot follow is left to Machine::open to judge and report).
std::shared_ptr<const Machine> windows_view(const std::string& root, HostKey* key) {
  const MappedFile file(root + "/host.json");
  if (file.text().empty()) return nullptr;
  const MemberScan windows = TopLevelMember(file.text(), "windows");
  if (!windows.followed) return nullptr;
  nlohmann::json doc = nlohmann::json::object();
  if (windows.value) {
    doc["windows"] = nlohmann::json::parse(*windows.value, nullptr, false);
    if (doc["windows"].is_discarded()) return nullptr;
  }
  try {
    auto m =
        std::make_shared<const Machine>(without_trailing_slashes(root), parse_host_config(doc));
    *key = file.key();
    return m;
  } catch (const HostConfigError&) {
    return nullptr;
  }
}

}  // namespace

std::string host_json_text(const nlohmann::json& doc) {
  if (!doc.is_object() || !doc.contains("windows")) return doc.dump(2) + "\n";
  // An ordered document keeps the order its members are set in; each value is carried over as
  // its text, whose own members stay in the sorted order dump(2) gives them.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["windows"] = nlohmann::ordered_json::parse(doc.at("windows").dump());
  for (const auto& [key, value] : doc.items())
    if (key != "windows") out[key] = nlohmann::ordered_json::parse(value.dump());
  return out.dump(2) + "\n";
}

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
  const std::string r = without_trailing_slashes(root);
  const std::string host_path = r + "/host.json";
  struct stat st;
  // lstat: a link at host.json (dangling or not) is there, and refused below as damage.
  if (::stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::lstat(host_path.c_str(), &st) != 0) {
    throw MachineError(
        fmt::format("no simulated machine at {} (set ZOLVA_SIMHOST, or create one with "
                    "`zolva-simhost init {}`)",
                    r, r));
  }
  const int fd = open_own_file(host_path, O_RDONLY);
  if (fd < 0)
    throw MachineError(fmt::format("cannot read {}: {}", host_path, std::strerror(ENOENT)));
  std::string text;
  try {
    text = read_own_file(fd, host_path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw MachineError(fmt::format("{} is not valid JSON: {}", host_path, e.what()));
  }
  if (!doc.is_object()) throw MachineError(fmt::format("{} is not a JSON object", host_path));
  std::shared_ptr<const Machine> m;
  try {
    m = std::make_shared<const Machine>(r, parse_host_config(doc));
  } catch (const HostConfigError& e) {
    throw MachineError(fmt::format("{}: {}", r, e.what()));
  }
  // Nearly every device-level call reads state.json: damage to it (or a link or a FIFO in its
  // place) is said here, naming the file, and not as whatever the first call to meet it makes
  // of its failure (a driver that seems absent, a disk that seems gone).
  m->state().read();
  return m;
}

std::shared_ptr<const Machine> Machine::current() {
  Kept& kept = opened();
  const std::string root = selected_root();
  const HostKey key = stat_key(root + "/host.json");
  std::lock_guard<std::mutex> g(kept.mutex);
  if (kept.holds(root, key)) return kept.machine;
  kept.machine.reset();
  auto m = open(root);
  kept.machine = m;
  kept.root = root;
  kept.key = key;
  return m;
}

std::shared_ptr<const Machine> Machine::current_windows() {
  const std::string root = selected_root();
  const HostKey key = stat_key(root + "/host.json");
  {
    Kept& whole = opened();
    std::lock_guard<std::mutex> g(whole.mutex);
    if (whole.holds(root, key)) return whole.machine;
  }
  {
    Kept& kept = windows_views();
    std::lock_guard<std::mutex> g(kept.mutex);
    if (kept.holds(root, key)) return kept.machine;
    kept.machine.reset();
    HostKey read_key;
    if (auto m = windows_view(root, &read_key)) {
      kept.machine = m;
      kept.root = root;
      kept.key = read_key;
      return m;
    }
  }
  return current();
}

}  // namespace simhost
