/*
 * Turns the text of a Windows path into a device name or a Linux path under the machine's folder.
 * resolve_path first settles the prefix, then makes the path absolute, splits it lexically and
 * matches each component against the disk. Missing entries are no error: they keep the caller's
 * spelling, so the result can name a file yet to be created.
 */
#include "simhost/w32/path_map.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <vector>

#include "w32/errors.h"

namespace w32::detail {
namespace {

// The entry of dir that names `part`: itself when it exists, else a case-insensitive match.
std::string match_entry(const std::string& dir, const std::string& part) {
  // An exact name wins without a scan; lstat also accepts a link whose target is gone.
  struct stat st;
  if (::lstat((dir + "/" + part).c_str(), &st) == 0) return part;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return part;
  std::string found = part;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && iequal(name, part)) {
      found = name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Bytes from 128 up pass. Read as signed char they could be negative and fail the test for control
// characters.
bool valid_component(const std::string& c) {
  for (unsigned char ch : c) {
    if (ch < 32 || ch == '<' || ch == '>' || ch == ':' || ch == '"' || ch == '|' || ch == '?' ||
        ch == '*')
      return false;
  }
  return true;
}

}  // namespace

ResolvedPath resolve_path(const simhost::Machine& m, const std::string& input) {
  ResolvedPath r;
  std::string p = input;
  for (auto& c : p)
    if (c == '/') c = '\\';
  if (p.empty()) {
    r.error = ERROR_PATH_NOT_FOUND;
    return r;
  }
  if (p.size() >= 4 && p[0] == '\\' && p[1] == '\\' && (p[2] == '.' || p[2] == '?') &&
      p[3] == '\\') {
    std::string rest = p.substr(4);
    // The backslash is required: "\\?\C:\A" is a file path, but "\\?\C:" is a device.
    bool drive_path = rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
                      rest[1] == ':' && rest[2] == '\\';
    if (!drive_path) {
      r.kind = ResolvedPath::kDevice;
      r.device = rest;
      return r;
    }
    p = rest;
  } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    r.error = ERROR_PATH_NOT_FOUND;  // network paths do not exist on the simulated machine
    return r;
  }

  const auto& win = m.host().windows;
  std::string full;
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    // "C:" becomes "C:\" and "C:A" becomes "C:\A", so a drive without a slash starts at its root.
    full = p.size() == 2 || p[2] != '\\' ? p.substr(0, 2) + "\\" + p.substr(2) : p;
  } else if (p[0] == '\\') {
    full = win.current_dir.substr(0, 2) + p;
  } else {
    full = win.current_dir + "\\" + p;
  }
  for (auto& c : full)
    if (c == '/') c = '\\';

  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(full[0])));
  auto drive = win.drives.find(letter);
  if (drive == win.drives.end()) {
    r.error = ERROR_PATH_NOT_FOUND;
    return r;
  }
  std::vector<std::string> parts;
  // Skips "C:\". For the bare root, start equals the size and yields one empty component, which is
  // ignored.
  size_t start = 3;
  while (start <= full.size()) {
    size_t end = full.find('\\', start);
    std::string c = full.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.pop_back();
      // A component made only of dots and blanks, such as "...", is empty by now and is refused.
      if (c.empty() || !valid_component(c)) {
        r.error = ERROR_INVALID_NAME;
        return r;
      }
      parts.push_back(c);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  r.kind = ResolvedPath::kFile;
  r.native = m.file("fs/" + drive->second);
  r.windows = std::string(1, letter) + ":";
  if (parts.empty()) r.windows += "\\";
  for (const auto& c : parts) {
    // Each lookup happens in the folder matched so far, so the order matters: "c:/tmp/../Data/x"
    // gives "C:\Data\x" if the disk has those spellings.
    std::string e = match_entry(r.native, c);
    r.native += "/" + e;
    r.windows += "\\" + e;
  }
  return r;
}

// The casts matter because tolower is undefined for negative char values.
bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace w32::detail
