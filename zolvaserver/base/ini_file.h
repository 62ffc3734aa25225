#pragma once

#include <map>
#include <string>

#include "zolvaserver/base/mutex.h"

namespace zolva {

// A reader of INI-like text files. Entries are kept under the full key "section-key";
// keys and values are compared and kept exactly, case included. Every operation holds
// the object's lock.
class IniFile {
 public:
  using Sections = std::map<std::string, std::map<std::string, std::string>>;

  IniFile() = default;
  IniFile(IniFile&& other) noexcept;

  // A new IniFile holding the flattened entries of `sections`.
  static IniFile from_sections(const Sections& sections);

  // Reads and parses the file at `path` (a Windows path, read through the platform
  // layer) and lays its entries over the current ones. False, with nothing changed, when
  // the file cannot be read.
  bool load(const std::string& path);

  // Reads the file and fills `entries` (full key -> value); within one file the first
  // occurrence of a key wins. False when the file cannot be read.
  static bool parse(const std::string& path, std::map<std::string, std::string>& entries);

  // Parses file content (the steps of parse() after reading).
  static void parse_text(const std::string& text, std::map<std::string, std::string>& entries);

  // True when the value is "true" or "1" in any case. An absent key is inserted empty
  // and reads as false.
  bool get_bool(const std::string& section, const std::string& key);

 private:
  Mutex lock_;
  std::map<std::string, std::string> values_ ABSL_GUARDED_BY(lock_);
};

}  // namespace zolva
