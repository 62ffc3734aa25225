#include "zolvactl/utils/host_paths.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>

#include "simhost/machine/machine.h"
#include "simhost/w32/files.h"
#include "simhost/w32/path_map.h"
#include "simhost/w32/shell.h"
#include "zolvactl/utils/json_member.h"

namespace zolvactl {
namespace {

const char* const kDefaultProgramFiles = "C:\\Program Files";

std::string env_program_files() {
  const char* value = std::getenv("ProgramFiles");
  return value != nullptr ? value : "";
}

// The file's bytes; none when it cannot be read.
std::optional<std::string> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The selected machine with its "windows" member alone (the Windows folders and the drive
// letters: all that path mapping reads); none when host.json is missing or that member
// cannot be read or checked on its own.
std::unique_ptr<simhost::Machine> windows_only_machine() {
  const std::string root = simhost::Machine::selected_root();
  const std::optional<std::string> host_json = file_bytes(root + "/host.json");
  if (!host_json || host_json->empty()) return nullptr;
  nlohmann::json doc = nlohmann::json::object();
  // A document the scan cannot follow is left to the whole machine to judge and report.
  MemberScan windows = TopLevelMember(*host_json, "windows");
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
