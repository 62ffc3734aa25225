/*
 * Merges a fixed table of text defaults with the settings file, all in the constructor, after
 * which a lookup only asks ini_. The constructor without arguments picks the path and delegates to
 * the one that loads.
 */
#include "zolvaserver/base/zolva_server_config.h"

#include <spdlog/spdlog.h>

#include "zolvaserver/platform/paths.h"

namespace zolva {

IniFile::Sections ZolvaServerConfig::builtin_defaults() {
  return {{"global",
           {
               {"enable_ssl", "false"},
               {"root_ca", "/etc/zolva/ssl/ca.crt"},
               {"server_crt", "/etc/zolva/ssl/server.crt"},
               {"server_key", "/etc/zolva/ssl/server.key"},
               {"enable_ctlr_breaker", "false"},
               {"target_ctlr_id", "0"},
               {"intel_auto_dblfwd", "false"},
               {"all_auto_dblfwd", "false"},
               {"tcc", "true"},
               {"hags", "true"},
           }}};
}

ZolvaServerConfig::ZolvaServerConfig() : ZolvaServerConfig(get_server_conf_path()) {}

// Members are initialised in declaration order, so defaults_ must stay declared before ini_, which
// is built from it.
ZolvaServerConfig::ZolvaServerConfig(const std::string& path)
    : defaults_(builtin_defaults()), ini_(IniFile::from_sections(defaults_)) {
  if (!ini_.load(path)) spdlog::debug("[ZolvaServerConfig] fail to load config");
}

bool ZolvaServerConfig::get_bool(const std::string& key) {
  return ini_.get_bool("global", key);
}

}  // namespace zolva
