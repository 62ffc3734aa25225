/*
 * Turns settings text into one flat map and answers boolean lookups from it. A load reads the file
 * through the platform layer, parses it into a fresh map and only then lays that map over the
 * stored values. Parsing is static and touches no object, so it needs no lock; the stored values
 * are reached under the object's lock.
 */
#include "zolvaserver/base/ini_file.h"

#include <algorithm>
#include <cctype>

#include "zolvaserver/platform/files.h"

namespace zolva {

namespace {

// Section "global" and key "tcc" give "global-tcc"; a key ahead of the first section header gets
// an empty section, as in "-top".
std::string full_key(const std::string& section, const std::string& key) {
  return section + "-" + key;
}

// Blank, tab, line feed, vertical tab, form feed, carriage return.
bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim_ends(const std::string& text) {
  const char* const blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

// Only the source is locked, since no other thread can know the object being built. The mutex
// itself cannot be moved, so the new object has its own.
IniFile::IniFile(IniFile&& other) noexcept {
  MutexLock lock(other.lock_);
  values_ = std::move(other.values_);
}

IniFile IniFile::from_sections(const Sections& sections) {
  std::map<std::string, std::string> values;
  for (const auto& [section, keys] : sections)
    for (const auto& [key, value] : keys) values.emplace(full_key(section, key), value);
  IniFile ini;
  {
    // The lock must end with this block: returning may run the move constructor, which takes the
    // same non-recursive lock.
    MutexLock lock(ini.lock_);
    ini.values_ = std::move(values);
  }
  return ini;
}

bool IniFile::load(const std::string& path) {
  MutexLock lock(lock_);
  std::map<std::string, std::string> entries;
  if (!parse(path, entries)) return false;
  // Assignment lets a later file override an earlier one, unlike the first-wins rule within one
  // file. Keys the new file does not name keep their values.
  for (auto& [key, value] : entries) values_[key] = std::move(value);
  return true;
}

bool IniFile::parse(const std::string& path, std::map<std::string, std::string>& entries) {
  std::string content;
  if (read_file(path, content, true) != 0) return false;
  parse_text(content, entries);
  return true;
}

void IniFile::parse_text(const std::string& raw, std::map<std::string, std::string>& entries) {
  // The platform reader trims only the end; the settings text is trimmed at both.
  const std::string text = trim_ends(raw);
  std::string section;
  std::string::size_type pos = 0;
  // After the last line pos is size + 1, which ends the loop: for "a=1" end is 3 and pos becomes
  // 4.
  while (pos <= text.size()) {
    std::string::size_type end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;

    // White space goes from inside the line too, so "v = a b" is read as "v=ab".
    line.erase(std::remove_if(line.begin(), line.end(), is_white), line.end());
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto equals = line.find('=');
    // Only the first '=' divides the line, so "v=a=b" keeps "a=b" as its value.
    if (equals == std::string::npos || equals == 0) continue;
    entries.emplace(full_key(section, line.substr(0, equals)), line.substr(equals + 1));
  }
}

bool IniFile::get_bool(const std::string& section, const std::string& key) {
  MutexLock lock(lock_);
  // operator[] may insert, so even this lookup changes the map. The copy keeps the lowercasing
  // away from the stored value.
  std::string value = values_[full_key(section, key)];
  // Bytes from 0x80 up pass unchanged, so the locale cannot alter them; the unsigned parameter
  // keeps negative values out of tolower.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return value == "true" || value == "1";
}

}  // namespace zolva
