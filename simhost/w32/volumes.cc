/*
 * Answers the Win32 volume calls from the simulated machine's volume list, and separately tells
 * whether a real Linux block device is in use by a mount. The Win32 calls first need a machine,
 * then let a configured fault replace the result with its error, and only then consult the volumes
 * or the host settings. A volume search is a handle to a list of names captured when it starts.
 * The mount check uses sysfs and /proc and not the simulated machine.
 */
#include "w32/volumes.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "simhost/machine/devices.h"
#include "simhost/w32/internal.h"

namespace w32 {
namespace {

using detail::fail;

// The names are fixed when the search starts, so later changes to the volumes do not affect a walk
// in progress; next is the index of the name to give out.
struct VolumeFind final : detail::Object {
  const char* kind() const override { return "volume-find"; }
  std::vector<std::string> names;
  size_t next = 0;
};

// The cursor moves only after a successful copy, so a caller whose buffer was too short can retry
// and get the same name. The length includes the NUL: a 10-character name needs 11.
BOOL give_name(VolumeFind& f, LPSTR name, DWORD length) {
  if (f.next >= f.names.size()) return fail(ERROR_NO_MORE_FILES);
  const std::string& n = f.names[f.next];
  if (!name || length < n.size() + 1) return fail(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(name, n.c_str(), n.size() + 1);
  ++f.next;
  return TRUE;
}

// The length counts UTF-16 units including the NUL, while memcpy needs bytes, hence the factor of
// 2.
BOOL put_wide(const std::string& s, LPWSTR out, DWORD length) {
  std::u16string w = detail::widen(s);
  if (!out || length < w.size() + 1) return fail(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(out, w.c_str(), (w.size() + 1) * 2);
  return TRUE;
}

}  // namespace

HANDLE FindFirstVolumeA(LPSTR name, DWORD length) {
  auto m = detail::machine();
  if (!m) {
    SetLastError(ERROR_NOT_READY);
    return INVALID_HANDLE_VALUE;
  }
  if (auto hit = simhost::hit_fault(*m, "FindFirstVolumeA", "")) {
    SetLastError(hit->error);
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<VolumeFind>();
  try {
    for (const auto& v : simhost::list_volumes(*m)) f->names.push_back(v.name());
  } catch (const std::exception&) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  // The handle is created only once the first name is delivered, so a short buffer or an empty
  // list leaves nothing to close.
  if (!give_name(*f, name, length)) return INVALID_HANDLE_VALUE;
  return detail::add_handle(f);
}

BOOL FindNextVolumeA(HANDLE find, LPSTR name, DWORD length) {
  auto f = detail::find_as<VolumeFind>(find);
  if (!f) return fail(ERROR_INVALID_HANDLE);
  return give_name(*f, name, length);
}

BOOL FindVolumeClose(HANDLE find) {
  // Checked by type first, so a handle of another kind is refused and stays open.
  if (!detail::find_as<VolumeFind>(find)) return fail(ERROR_INVALID_HANDLE);
  detail::remove_handle(find);
  return TRUE;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  auto m = detail::machine();
  if (!m) {
    SetLastError(ERROR_NOT_READY);
    return 0;
  }
  if (auto hit = simhost::hit_fault(*m, "GetWindowsDirectoryW", "")) {
    SetLastError(hit->error);
    return 0;
  }
  std::u16string w = detail::widen(m->host().windows.windows_dir);
  // Too small a buffer returns the size needed with the NUL, success the length without it: for
  // C:\Windows that is 11 and 10, and a size of 11 is just enough.
  if (!buffer || size < w.size() + 1) return static_cast<UINT>(w.size() + 1);
  std::memcpy(buffer, w.c_str(), (w.size() + 1) * 2);
  return static_cast<UINT>(w.size());
}

BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR mount, DWORD length) {
  auto m = detail::machine();
  if (!m) return fail(ERROR_NOT_READY);
  if (!path) return fail(ERROR_INVALID_PARAMETER);
  const std::string p = detail::narrow(path);
  if (auto hit = simhost::hit_fault(*m, "GetVolumePathNameW", p)) return fail(hit->error);
  if (p.size() < 2 || !std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':')
    return fail(ERROR_INVALID_NAME);
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
  for (const auto& v : simhost::list_volumes(*m))
    if (!v.mount.empty() && std::toupper(static_cast<unsigned char>(v.mount[0])) == letter)
      return put_wide(std::string(1, letter) + ":\\", mount, length);
  return fail(ERROR_PATH_NOT_FOUND);
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount, LPWSTR name, DWORD length) {
  auto m = detail::machine();
  if (!m) return fail(ERROR_NOT_READY);
  if (!mount) return fail(ERROR_INVALID_PARAMETER);
  const std::string p = detail::narrow(mount);
  if (auto hit = simhost::hit_fault(*m, "GetVolumeNameForVolumeMountPointW", p))
    return fail(hit->error);
  if (p.empty() || p.back() != '\\') return fail(ERROR_INVALID_NAME);
  for (const auto& v : simhost::list_volumes(*m))
    if (!v.mount.empty() && strcasecmp(v.mount.c_str(), p.c_str()) == 0)
      return put_wide(v.name(), name, length);
  return fail(ERROR_FILE_NOT_FOUND);
}

namespace {

// The device number (major:minor) of a block-device node, 0 when `path` is none.
dev_t block_rdev(const std::string& path) {
  // stat follows symlinks, so a link to a device node yields the number of the node itself.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  return st.st_rdev;
}

}  // namespace

// Compares device numbers rather than paths, so a mount made through another name of the same node
// is still found.
BOOL block_node_mounted(LPCSTR path) {
  const dev_t dev = path != nullptr ? block_rdev(path) : 0;
  if (dev == 0) return FALSE;  // a regular file or nothing: no file system is mounted from it
  // The device and its partitions (the entries of its sysfs folder that have a "dev" file and
  // a "partition" file).
  std::set<dev_t> devices{dev};
  // Device 8:0, for example, has its folder at /sys/dev/block/8:0.
  const std::filesystem::path sys =
      "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  // With an error code a missing folder gives no entries instead of an exception, and the device
  // itself is still checked.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sys, ec)) {
    if (!std::filesystem::exists(entry.path() / "partition", ec)) continue;
    std::ifstream in(entry.path() / "dev");
    unsigned maj = 0;
    unsigned min = 0;
    char colon = 0;
    // The dev file holds text such as 8:1; an entry that does not parse is skipped.
    if (in >> maj >> colon >> min && colon == ':') devices.insert(makedev(maj, min));
  }
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source;
    // The first field is the mount's source. Sources such as proc or tmpfs are not paths and
    // cannot be a block node.
    if (!(fields >> source) || source.empty() || source[0] != '/') continue;
    const dev_t source_dev = block_rdev(source);
    if (source_dev != 0 && devices.count(source_dev) != 0) return TRUE;
  }
  return FALSE;
}

}  // namespace w32
