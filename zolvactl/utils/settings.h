// The settings store: named values kept in step with flags. The output format
// lives here under the key "format" (the root command writes the global flag
// `format` into it whenever the flag changes); the output and service-check
// code read it without knowing flags. Main flow only.
#pragma once

#include <string>

namespace zolvactl::settings {

void Set(const std::string& key, const std::string& value);
// The value, or `fallback` when the key is not set.
std::string GetString(const std::string& key, const std::string& fallback = "");
void Unset(const std::string& key);

}  // namespace zolvactl::settings
