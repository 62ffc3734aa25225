/*
 * Keeps named string values in one process-wide map, without a lock, that setting, reading and
 * unsetting share.
 */
#include "zolvactl/utils/settings.h"

#include <map>

namespace zolvactl::settings {
namespace {
// Built on first use, so a call during static initialisation finds it ready.
std::map<std::string, std::string>& store() {
  static std::map<std::string, std::string> values;
  return values;
}
}  // namespace

void Set(const std::string& key, const std::string& value) {
  store()[key] = value;
}

std::string GetString(const std::string& key, const std::string& fallback) {
  auto it = store().find(key);
  return it == store().end() ? fallback : it->second;
}

void Unset(const std::string& key) {
  store().erase(key);
}

}  // namespace zolvactl::settings
