#pragma once

#include <string>

#include "zolvaserver/base/ini_file.h"

namespace zolva {

// The service's switches: section "global" of conf\zolvaserver.conf laid over built-in
// defaults. Build one for each use: the file is read anew by every constructor, so a
// changed file takes effect at the next reader without a restart.
class ZolvaServerConfig {
 public:
  // Builds the defaults and loads the settings file over them; never fails (a missing or
  // unreadable file leaves the defaults).
  ZolvaServerConfig();
  // Same, from the settings file at `path` (a Windows path).
  explicit ZolvaServerConfig(const std::string& path);

  // True only when the value of `key` in section "global" is "true" or "1", in any case.
  bool get_bool(const std::string& key);

  static IniFile::Sections builtin_defaults();

 private:
  IniFile::Sections defaults_;
  IniFile ini_;
};

}  // namespace zolva
