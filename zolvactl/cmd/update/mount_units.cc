/*
 * Finds the block device an fstab entry lies on, and maps mount points to systemd drop-in files
 * and back. Paths come in two forms: the plain one goes into error texts and results, and RootPath
 * turns it into the one handed to system calls. Device fields from ReadFstab go to
 * GetFSTABDevName, which follows links with ResolveLinks; a stripe cache then needs
 * GetStripecacheBackendDev. MountUnitName and MountPointOfUnit must stay in step, since drop-ins
 * are written through the one and matched to mount points through the other.
 */
#include "zolvactl/cmd/update/mount_units.h"

#include <dirent.h>
#include <fmt/format.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

#include "zolvactl/utils/host_paths.h"
#include "zolvactl/utils/process.h"

namespace zolvactl {
namespace {

constexpr int kMaxLinks = 40;

// Trailing slashes go first; otherwise "/dev/zvd0/" would give an empty name.
std::string LastElement(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/zvd0" gives "/", as a cut at position 0 would leave nothing; a path without a slash gives ".".
std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

Error PathError(const char* op, const std::string& shown, int error) {
  return Error::Plain(fmt::format("{} {}: {}", op, shown, std::strerror(error)));
}

// Follows the link chain of a path under the root prefix to its end; an absolute target is
// taken under the root prefix too. `shown` is the path without the prefix, for error texts.
Error ResolveLinks(const std::string& shown, std::string* real) {
  struct stat st {};
  // lstat sees the link itself, so each target can be put under the root prefix; stat would follow
  // an absolute target outside it.
  if (::lstat(real->c_str(), &st) != 0) return PathError("lstat", shown, errno);
  for (int hops = 0; S_ISLNK(st.st_mode); ++hops) {
    // 40 links are followed; if the path reached is still a link, as in a loop, the chain ends
    // with ELOOP.
    if (hops == kMaxLinks) return PathError("lstat", shown, ELOOP);
    std::string target(4096, '\0');
    ssize_t n = ::readlink(real->c_str(), target.data(), target.size());
    if (n < 0) return PathError("readlink", shown, errno);
    // readlink adds no terminating zero and returns the length, so the buffer is cut to it.
    target.resize(static_cast<size_t>(n));
    *real = !target.empty() && target[0] == '/' ? RootPath(target) : Folder(*real) + "/" + target;
    // A relative target was joined to the link's folder: ab12 -> ../../zvd0 is now
    // /dev/disk/by-uuid/../../zvd0, and the kernel resolves the "..". A dangling link fails here.
    if (::lstat(real->c_str(), &st) != 0) return PathError("lstat", shown, errno);
  }
  return {};
}

}  // namespace

namespace common {

// Writes *name only on success.
Error GetFSTABDevName(const std::string& device, std::string* name) {
  std::string path = device.size() > 4 && device.rfind("UUID=", 0) == 0
                         ? "/dev/disk/by-uuid/" + device.substr(5)
                         : device;
  // Only an absolute path can name a device (tmpfs, proc and LABEL=x do not).
  if (path.empty() || path[0] != '/') return PathError("lstat", path, ENOENT);
  std::string real = RootPath(path);
  if (Error err = ResolveLinks(path, &real)) return err;
  *name = LastElement(real);
  return {};
}

std::string GetStripecacheBackendDev(const std::string& name) {
  ProgramOutput table =
      RunProgram({"dmsetup", "table", "/dev/" + name}, OutputStreams::kStdoutOnly);
  // The run's error is not looked at: output without the word, empty output included, gives the
  // name back.
  if (table.output.find("stripecache") == std::string::npos) return name;
  std::istringstream words(table.output);
  std::vector<std::string> fields;
  for (std::string w; words >> w;) fields.push_back(w);
  if (fields.size() < 5) return name;  // no device number field
  // The words are counted over the whole output. With "253:0" as the fifth, /sys/dev/block/253:0
  // is looked up, and the last element of its link target is the device name.
  const std::string shown = "/sys/dev/block/" + fields[4];
  std::string real = RootPath(shown);
  struct stat st {};
  // Without a link to follow, the last element would be the number pair and not a device name.
  if (::lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
  if (ResolveLinks(shown, &real)) return name;
  return LastElement(real);
}

}  // namespace common

namespace cmd {
namespace {

const char* const kDropInFolder = "/etc/systemd/system";

bool PlainUnitChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '.';
}

}  // namespace

std::string MountUnitName(const std::string& mount_point) {
  // The path's elements, without empty and "." ones.
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(mount_point);
  while (std::getline(in, part, '/'))
    if (!part.empty() && part != ".") parts.push_back(part);
  if (parts.empty()) return "-";
  std::string out;
  // Stays true only for the very first byte of the name, so "/.a/.b" gives "\x2ea-.b": the second
  // dot is kept.
  bool first = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('-');
    for (char c : parts[i]) {
      // The cast to unsigned char below keeps bytes from 0x80 up at two hex digits; a negative
      // char would print with a minus sign.
      const bool leading_dot = first && c == '.';
      first = false;
      if (leading_dot || !PlainUnitChar(c))
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      else
        out.push_back(c);
    }
  }
  return out;
}

// Gives the normal form, not the original spelling: "/mnt//a/" became "mnt-a", which comes back as
// "/mnt/a".
std::string MountPointOfUnit(const std::string& unit) {
  // The loop below would turn "-" into "//".
  if (unit == "-") return "/";
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out = "/";
  // "my\x2ddata" becomes "my-data": 2 * 16 + 13 = 45 is "-". A backslash that starts no full \xNN
  // escape is copied as it is.
  for (size_t i = 0; i < unit.size(); ++i) {
    const char c = unit[i];
    if (c == '-') {
      out.push_back('/');
    } else if (c == '\\' && i + 3 < unit.size() && unit[i + 1] == 'x' && hex(unit[i + 2]) >= 0 &&
               hex(unit[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(unit[i + 2]) * 16 + hex(unit[i + 3])));
      // With the loop's own step this passes all four characters of the escape.
      i += 3;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string DropInPath(const std::string& mount_point) {
  return std::string(kDropInFolder) + "/" + MountUnitName(mount_point) + ".mount.d/override.conf";
}

std::optional<std::string> UnitOfDropInPath(const std::string& path) {
  static const std::regex pattern(R"(^/etc/systemd/system/(.+)\.mount\.d/override\.conf$)");
  std::smatch m;
  if (!std::regex_match(path, m, pattern)) return std::nullopt;
  return m[1].str();
}

std::vector<std::string> ListDropIns() {
  std::vector<std::string> out;
  // A folder that cannot be opened counts as one without drop-ins.
  DIR* dir = ::opendir(RootPath(kDropInFolder).c_str());
  if (dir == nullptr) return out;
  const std::string suffix = ".mount.d";
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // A bare ".mount.d" is skipped too, as it has no unit name.
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string path = std::string(kDropInFolder) + "/" + name + "/override.conf";
    struct stat st {};
    if (::lstat(RootPath(path).c_str(), &st) == 0) out.push_back(path);
  }
  ::closedir(dir);
  // readdir promises no order; sorting keeps the command's output stable.
  std::sort(out.begin(), out.end());
  return out;
}

Error ReadFstab(std::vector<FstabEntry>* entries) {
  const std::string shown = "/etc/fstab";
  FILE* table = ::setmntent(RootPath(shown).c_str(), "r");
  if (table == nullptr) return PathError("open", shown, errno);
  // Cleared only once the table is open, so a failed open leaves the caller's entries alone.
  entries->clear();
  struct mntent entry {};
  char buffer[8192];
  // The entry's pointers lead into buffer, which the next call overwrites; FstabEntry therefore
  // copies the strings at once.
  while (::getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr)
    entries->push_back(FstabEntry{entry.mnt_fsname, entry.mnt_dir});
  ::endmntent(table);
  return {};
}

}  // namespace cmd
}  // namespace zolvactl
