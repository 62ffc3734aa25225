#include "zolvactl/utils/host_paths.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "simhost/machine/json_member.h"
#include "simhost/machine/machine.h"
#include "simhost/w32/files.h"
#include "simhost/w32/path_map.h"
#include "simhost/w32/shell.h"

namespace zolvactl {
namespace {

const char* const kDefaultProgramFiles = "C:\\Program Files";

std::string env_program_files() {
  const char* value = std::getenv("ProgramFiles");
  return value != nullptr ? value : "";
}

// A file's bytes, mapped read-only (host.json holds the simulated devices' data, hundreds of
// KB: mapped, they are neither copied nor cleared first). Empty when it cannot be read. The
// machine's tools replace host.json by renaming a new file over it, which leaves a mapping of
// the old one intact.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* at = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (at != MAP_FAILED) {
        data_ = static_cast<const char*>(at);
        size_ = size_t(st.st_size);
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

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// The selected machine with its "windows" member alone (the Windows folders and the drive
// letters: all that path mapping reads); none when host.json is missing or that member
// cannot be read or checked on its own.
std::unique_ptr<simhost::Machine> windows_only_machine() {
  const std::string root = simhost::Machine::selected_root();
  const MappedFile file(root + "/host.json");
  const std::string_view host_json = file.text();
  if (host_json.empty()) return nullptr;
  nlohmann::json doc = nlohmann::json::object();
  // A document the scan cannot follow is left to the whole machine to judge and report.
  simhost::MemberScan windows = simhost::TopLevelMember(host_json, "windows");
  if (!windows.followed) return nullptr;
  if (windows.value) {
    doc["windows"] = nlohmann::json::parse(*windows.value, nullptr, false);
    if (doc["windows"].is_discarded()) return nullptr;
  }
  try {
    return std::make_unique<simhost::Machine>(root, simhost::parse_host_config(doc));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string ProgramFilesDir() {
  std::string value = env_program_files();
  if (!value.empty()) return value;
  char folder[w32::MAX_PATH] = {};
  if (w32::SHGetSpecialFolderPathA(nullptr, folder, w32::CSIDL_PROGRAM_FILES, w32::FALSE)) {
    return folder;
  }
  return kDefaultProgramFiles;
}

std::string NativePath(const std::string& windows_path) {
  return w32::native_path(windows_path);
}

std::string NativeProgramFilesPath(std::string_view tail) {
  auto machine = windows_only_machine();
  if (!machine) return NativePath(ProgramFilesDir() + std::string(tail));
  std::string folder = env_program_files();
  if (folder.empty()) folder = machine->host().windows.program_files;
  // As SHGetSpecialFolderPathA refuses such a folder and ProgramFilesDir falls back.
  if (folder.empty() || folder.size() >= w32::MAX_PATH) folder = kDefaultProgramFiles;
  auto resolved = w32::detail::resolve_path(*machine, folder + std::string(tail));
  return resolved.kind == w32::detail::ResolvedPath::kFile ? resolved.native : std::string();
}

std::string RootPath(std::string_view absolute_path) {
  const char* root = std::getenv("ZOLVA_ROOT");
  std::string out = root != nullptr ? root : "";
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.append(absolute_path);
  return out;
}

}  // namespace zolvactl
